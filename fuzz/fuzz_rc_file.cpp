// The rc file reader on arbitrary file contents, then every query the programs make of the
// settings it read. Each run reads into a fresh copy of the catalogue defaults.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "vlfiletool.h"
#include "vlresource.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vlfuzz::KeepReportChannel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = vlfuzz::ScratchDir() + "/rc";
    static vlfuzz::SettingsCopy s;
    s.Reset();
    vlfuzz::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size));

    const int result = LoadRcFile(path.c_str(), &s.info);
    VL_FUZZ_CHECK(result == 0 || result == 5);
    VL_FUZZ_CHECK(strnlen(s.info.szPrinterName, sizeof s.info.szPrinterName) <
                  sizeof s.info.szPrinterName);

    // The filter converts every selection to its inner value; no rc file may leave a row
    // without a selected item.
    char item[1024];
    for (int row = 0; row < kVlParamCount; ++row) {
        const RcParam& p = s.params[static_cast<size_t>(row)];
        if (IsSelectionRow(row)) {
            VL_FUZZ_CHECK(p.nIndex >= 0 && p.nIndex < p.nItemCount);
            GetPjpInnerValue(row, &s.info);
            const char* name = GetKeyValue(p.pszKey, &s.info);
            VL_FUZZ_CHECK(name != nullptr && std::strcmp(name, p.ppszCmdItem[p.nIndex]) == 0);
        } else {
            VL_FUZZ_CHECK(GetKeyValue(p.pszKey, &s.info) == nullptr);
        }
        GetParamItemValue(row, &s.info, item, sizeof item);
    }
    return 0;
}
