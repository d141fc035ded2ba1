// The assertions guard programming errors and must stop the process in every build type.
#undef NDEBUG

#include "vlfiletool.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "checkedio.h"
#include "debugtool.h"
#include "vlerror.h"

namespace {

constexpr int kLineSize = 1024;       // line buffers: 1023 characters and the NUL
constexpr int kPrinterNameSize = 32;  // szPrinterName, NUL included
constexpr std::size_t kMaxConstraintLength = 1024;

using FilePtr = vlio::File;

// strtol with base 10, as the rc file and the constraint lists read numbers.
long ReadNumber(const char* text) {
    return std::strtol(text, nullptr, 10);
}

// Keeps only the low 16 bits and wraps them into the signed range, so 40000 becomes -25536 and
// 65537 becomes 1; no range is checked here.
int16_t Low16(long value) {
    return static_cast<int16_t>(static_cast<uint16_t>(value));
}

// A null key never matches, and the whole key must equal the text, so "Copies" does not match
// "Copy".
bool KeyEquals(const char* key, std::string_view text) {
    return key != nullptr && std::string_view(key) == text;
}

// Type codes per row number: 0 function-list selection, 1 function-list number,
// 2 selection outside the function list, 3 anything else.
constexpr int kTypeCodes[kVlParamCount] = {
    0, 0, 0, 0,              // MediaType, PageSize, InputSlot, VLResolution
    1,                       // Copies
    0, 0, 0, 0, 0, 0, 0, 0,  // Collate .. VLImproveOutput
    1, 1, 1, 1, 1, 1,        // Brightness .. Saturation
    0,                       // VLDuplex
    3,                       // VLSkipBlank
    2,                       // Language
};

}  // namespace

// An empty VELLMAR_ROOT counts as unset, so the build-time VL_MODEL_ROOT is used; a set value is
// returned as the environment's own string, not a copy.
const char* GetVellmarRoot() {
    const char* root = std::getenv("VELLMAR_ROOT");
    if (root != nullptr && root[0] != '\0') {
        return root;
    }
    return VL_MODEL_ROOT;
}

const char* VlVersion() {
    return VL_VERSION;
}

// Only the first newline is cut off; a line longer than size - 1 characters comes back in pieces,
// the next call giving the rest, and a last line without a newline is returned as read.
char* ReadLine(char* buf, int size, FILE* fp) {
    if (std::fgets(buf, size, fp) == nullptr) {
        return nullptr;
    }
    if (char* lf = std::strchr(buf, '\n'); lf != nullptr) {
        *lf = '\0';
    }
    return buf;
}

// Removes blanks and tabs anywhere in the text, not just at its ends: "Media Type = A4" becomes
// "MediaType=A4". Carriage returns and other whitespace stay.
char* EraseSpace(char* str) {
    // Compacting in place gives the same result as copying through a work buffer.
    char* out = str;
    for (const char* in = str; *in != '\0'; ++in) {
        if (*in != ' ' && *in != '\t') {
            *out++ = *in;
        }
    }
    *out = '\0';
    return str;
}

// Returns -2 when the line has no '=', else the row whose key equals the text before the first
// '=', or -1; value is filled in both of the latter cases, so "K=a=b" gives value "a=b". Keys are
// looked up in g_rcInfo's table, whatever RcInfo the caller later fills.
int ParamSearch(const char* line, char* value) {
    const char* eq = std::strchr(line, '=');
    if (eq == nullptr) {
        return -2;
    }
    // The value buffer holds 1024 bytes; lines are at most 1023 characters.
    std::string_view rest(eq + 1);
    rest = rest.substr(0, kLineSize - 1);
    std::memcpy(value, rest.data(), rest.size());
    value[rest.size()] = '\0';

    std::string_view key(line, static_cast<std::size_t>(eq - line));
    for (int row = 0; row < g_rcInfo.nParamCount; ++row) {
        if (KeyEquals(g_rcInfo.pParams[row].pszKey, key)) {
            return row;
        }
    }
    return -1;
}

// The first row whose command option equals command exactly; rows without a command are passed
// over, and -1 means no row has it.
int CommandSearch(const char* command) {
    for (int row = 0; row < g_rcInfo.nParamCount; ++row) {
        const char* option = g_rcInfo.pParams[row].pszCommand;
        if (option != nullptr && std::strcmp(option, command) == 0) {
            return row;
        }
    }
    return -1;
}

// With check 0 the number is stored without a range test, wrapped to 16 bits ("70000" stores
// 4464); otherwise it must lie in nMin..nMax inclusive, and a value outside leaves nValue
// untouched and returns -3.
int SetNumericalParam(int row, const char* value, RcInfo* info, int check) {
    RcParam* pParam = &info->pParams[row];
    const auto v = static_cast<int32_t>(ReadNumber(value));
    int nResult = 0;
    if (check == 0) {
        pParam->nValue = Low16(v);
    } else if (pParam->nMin <= v && v <= pParam->nMax) {
        pParam->nValue = static_cast<int16_t>(v);
    } else {
        nResult = -3;
    }
    Debug_dummy("SetNumericalParam: check(%d) index(%d) val(%d) min(%d) max(%d) nResult(%d)\n",
                check, row, v, pParam->nMin, pParam->nMax, nResult);
    return nResult;
}

// Returns -1, with nIndex left as it was, when the row has no items or the item is not one of
// them. When checking, an item whose enable flag is not exactly 1 returns -2 and sets nIndex to
// -1, so later reads see no selection; with check 0 such an item is accepted.
int SetSelectionParam(int row, const char* item, RcInfo* info, int check) {
    RcParam* pParam = &info->pParams[row];
    if (pParam->nItemCount <= 0) {
        return -1;
    }
    const int i = FindRowItem(*pParam, item);
    if (i < 0) {
        return -1;
    }
    if (check != 0 && pParam->anItemEnable[i] != 1) {
        pParam->nIndex = -1;
        return -2;
    }
    pParam->nIndex = static_cast<int16_t>(i);
    return 0;
}

int SetIndicatedCmdParam(int row, const char* item, RcInfo* info) {
    return SetSelectionParam(row, item, info, 1);
}

// Accepts one section line, which names the printer, before any setting. A second section, a bad
// section name or a setting before the section ends the loop and returns code 5 after its message.
// Unknown keys, lines without '=' and values the setters refuse are skipped silently.
int LoadRcFile(const char* path, RcInfo* info) {
    FilePtr fp(std::fopen(path, "r"));
    if (!fp) {
        return VlError(1, path);
    }

    bool sectionSeen = false;
    bool failed = false;  // a bad or misplaced section line: code 5
    char line[kLineSize];
    char value[kLineSize];
    while (!failed && ReadLine(line, sizeof line, fp.get()) != nullptr) {
        EraseSpace(line);
        // The comment test comes before the section test, the empty-line test after it.
        if (line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            std::string_view name(line + 1);
            // The name ends at the first ']' or the line's end, so "[P1]x" names "P1".
            name = name.substr(0, name.find(']'));
            // An empty name ("[" alone, or "[]") is as unreadable as an over-long one.
            if (sectionSeen || name.empty() || name.size() >= kPrinterNameSize) {
                failed = true;
                continue;
            }
            std::memcpy(info->szPrinterName, name.data(), name.size());
            info->szPrinterName[name.size()] = '\0';
            sectionSeen = true;
            continue;
        }
        if (line[0] == '\0') {
            continue;
        }
        if (!sectionSeen) {
            failed = true;
            continue;
        }
        const int row = ParamSearch(line, value);
        // The row comes from g_rcInfo's count, so it is checked against the fixed row count before
        // any row is used.
        if (row < 0 || row >= kVlParamCount) {
            continue;
        }
        if (IsSelectionRow(row)) {
            SetSelectionParam(row, value, info, 0);
        } else {
            SetNumericalParam(row, value, info, 0);
        }
    }
    // The file is closed before the error is reported.
    fp.reset();
    return failed ? VlError(5, nullptr) : 0;
}

// The row must have a selection: a negative nIndex is logged, then the assertion stops the process
// in every build type.
int GetPjpInnerValue(int row, RcInfo* info) {
    const RcParam* pParam = &info->pParams[row];
    if (pParam->nIndex < 0) {
        Debug_dummy("ID(%d) index(%d)\n", row, pParam->nIndex);
    }
    assert(pParam->nIndex >= 0);
    return pParam->pnInnerVal[pParam->nIndex];
}

// Scans the fixed row count and stops at the first row whose key matches, so a matching row
// without a valid selection gives null even if a later row has the same key.
const char* GetKeyValue(const char* key, RcInfo* info) {
    for (int row = 0; row < kVlParamCount; ++row) {
        const RcParam& param = info->pParams[row];
        if (param.pszKey == nullptr || std::strcmp(param.pszKey, key) != 0) {
            continue;
        }
        // A numerical row or a row without a selection has no item name to give.
        if (param.nItemCount <= 0 || param.ppszCmdItem == nullptr || param.nIndex < 0 ||
            param.nIndex >= param.nItemCount) {
            return nullptr;
        }
        return param.ppszCmdItem[param.nIndex];
    }
    return nullptr;
}

// Any row outside the table, including ParamSearch's -1 and -2, reads as type 3, which
// LoadFuncFile's switch ignores.
int GetParamType(int row, const RcInfo* pRcInfo) {
    assert(pRcInfo);
    if (row < 0 || row >= pRcInfo->nParamCount || row >= kVlParamCount) {
        return 3;
    }
    return kTypeCodes[row];
}

// Selection rows give the command item text and number rows their decimal value. Type 3, no
// selection, an inverted range or a value outside it give -1, and pszBuf is left untouched.
int GetParamItemValue(int row, RcInfo* pRcInfo, char* pszBuf, int nSize) {
    assert(pRcInfo);
    assert(pszBuf);
    assert(nSize);

    std::string text;
    switch (GetParamType(row, pRcInfo)) {
        case 0:
        case 2: {
            const RcParam* pParam = &pRcInfo->pParams[row];
            if (pParam->ppszPrmItem == nullptr || pParam->nIndex < 0 ||
                pParam->nIndex >= pParam->nItemCount) {
                return -1;
            }
            text = pParam->ppszCmdItem[pParam->nIndex];
            break;
        }
        case 1: {
            const RcParam* pParam = &pRcInfo->pParams[row];
            if (pParam->nMax < pParam->nMin || pParam->nValue < pParam->nMin ||
                pParam->nValue > pParam->nMax) {
                return -1;
            }
            text = std::to_string(pParam->nValue);
            break;
        }
        default:
            return -1;
    }
    // Strict: a buffer of nSize bytes takes at most nSize - 2 characters.
    if (static_cast<long>(text.size()) >= static_cast<long>(nSize) - 1) {
        // With nSize 4, "12" fits (2 < 3) but "123" is refused (3 >= 3).
        Debug_dummy("ERROR: Insufficient buffer size.\n");
        return -1;
    }
    std::memcpy(pszBuf, text.c_str(), text.size() + 1);
    return 0;
}

// Only the text between the first '{' and the first '}' is looked at. For types 0 and 2, an entry
// must equal the item exactly. For type 1, the item's number must fall within an entry "low~high"
// taken in either order, or equal a lone number. For item "5" and "{1~3,10~4}", the second entry
// gives 4..10, so it hits.
int IsItemHit(int type, const char* item, const char* constraint) {
    if (item == nullptr || constraint == nullptr) {
        return 0;
    }
    const std::string_view text(constraint);
    const std::size_t open = text.find('{');
    const std::size_t close = text.find('}');
    if (open == std::string_view::npos || close == std::string_view::npos || open > close) {
        return 0;
    }
    std::string_view list = text.substr(open + 1, close - open - 1);

    if (type != 0 && type != 1 && type != 2) {
        return 0;
    }
    // Parsed once before the loop, since every entry is compared with the same value.
    const int16_t value = type == 1 ? Low16(ReadNumber(item)) : 0;
    for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view entry = list.substr(0, comma);
        if (type == 1) {
            const std::size_t tilde = entry.find('~');
            const std::string lowText(entry.substr(0, tilde));
            const int16_t low = Low16(ReadNumber(lowText.c_str()));
            int16_t high = low;
            // A tilde with nothing after it ("7~") leaves high equal to low, so the entry matches
            // 7 alone.
            if (tilde != std::string_view::npos && tilde + 1 < entry.size()) {
                high = Low16(ReadNumber(std::string(entry.substr(tilde + 1)).c_str()));
            }
            const int16_t lo = low < high ? low : high;
            const int16_t hi = low < high ? high : low;
            if (lo <= value && value <= hi) {
                return 1;
            }
        } else if (entry == item) {
            return 1;
        }
        if (comma == std::string_view::npos) {
            return 0;
        }
        list.remove_prefix(comma + 1);
    }
}

// Keeps the text up to and including its last '}' and drops the rest, so "{A}x" and "{A}" count as
// duplicates. Empty text, text over 1024 characters or text without '}' is ignored, and so is a
// constraint when the list is full. The stored copy is owned by the list until FreeConstraint.
void AddConstraint(const char* constraint, RcInfo* info) {
    const std::size_t length = constraint != nullptr ? std::strlen(constraint) : 0;
    if (length == 0 || length > kMaxConstraintLength) {
        Debug_dummy("Invalid length of constraint string(%d).\n", static_cast<int>(length));
        return;
    }
    const char* lastClose = std::strrchr(constraint, '}');
    if (lastClose == nullptr) {
        return;
    }
    const std::size_t copyLength = static_cast<std::size_t>(lastClose - constraint) + 1;
    std::unique_ptr<char[]> copy;
    try {
        copy = std::make_unique<char[]>(copyLength + 1);
    } catch (const std::bad_alloc&) {
        Debug_dummy("Insufficient Memory.\n");
        return;
    }
    std::memcpy(copy.get(), constraint, copyLength);
    copy[copyLength] = '\0';

    for (int i = 0; i < info->nConstraintCount; ++i) {
        if (std::strcmp(info->ppszConstraints[i], copy.get()) == 0) {
            Debug_dummy("The constraint is already Added: %s\n", copy.get());
            return;
        }
    }
    if (info->nConstraintCount >= kVlConstraintSlots) {
        // Nothing is written past the list's slots.
        Debug_dummy("The constraint list is full: %s\n", copy.get());
        return;
    }
    info->ppszConstraints[info->nConstraintCount] = copy.release();
    ++info->nConstraintCount;
}

// Frees entries from the end down to nStaticConstraints, so the built-in entries stay; each freed
// slot is set to null.
void FreeConstraint(RcInfo* pRcInfo) {
    assert(pRcInfo);
    while (pRcInfo->nConstraintCount > pRcInfo->nStaticConstraints) {
        const int last = pRcInfo->nConstraintCount - 1;
        // Entries beyond the built-in ones came from AddConstraint's make_unique.
        std::unique_ptr<char[]> owned(const_cast<char*>(pRcInfo->ppszConstraints[last]));
        pRcInfo->ppszConstraints[last] = nullptr;
        --pRcInfo->nConstraintCount;
    }
}
