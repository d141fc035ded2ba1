// Parameter catalogue: the 22 printer settings and the process-wide settings record.
#pragma once

#include <cstdint>

inline constexpr int kVlParamCount = 22;      // rows of the catalogue
inline constexpr int kVlMaxItems = 30;        // enable-flag slots per row
inline constexpr int kVlConstraintSlots = 100;  // room in the constraint list

// Row numbers identify the parameters throughout both programs.
enum VlRow : int {
    kRowMediaType = 0,
    kRowPageSize = 1,
    kRowInputSlot = 2,
    kRowResolution = 3,
    kRowCopies = 4,
    kRowCollate = 5,
    kRowReverse = 6,
    kRowMonoColor = 7,
    kRowColorMatching = 8,
    kRowGray = 9,
    kRowEnhanceBlkPrt = 10,
    kRowTonerSaveMode = 11,
    kRowImproveOutput = 12,
    kRowBrightness = 13,
    kRowContrast = 14,
    kRowRedKey = 15,
    kRowGreenKey = 16,
    kRowBlueKey = 17,
    kRowSaturation = 18,
    kRowDuplex = 19,
    kRowSkipBlank = 20,
    kRowLanguage = 21,
};

struct RcParam {
    const char* pszKey;                // key in the rc file
    const char* pszCommand;            // settings-tool option; null for Language
    int16_t nItemCount;                // 0 for a numerical parameter
    const char* const* ppszPrmItem;    // display names
    const char* const* ppszCmdItem;    // item names (rc file, command line)
    const int16_t* pnInnerVal;         // inner values handed to the filter
    int16_t anItemEnable[kVlMaxItems];  // 1: selectable through the settings tool
    int16_t nMax;
    int16_t nMin;
    int16_t nValue;
    int16_t nIndex;  // selected item, -1 for none (always -1 when numerical)
};

struct RcInfo {
    char szModelName[32];
    char szPrinterName[32];
    int32_t nParamCount;
    RcParam* pParams;
    int16_t nStaticConstraints;
    int16_t nConstraintCount;
    const char** ppszConstraints;  // kVlConstraintSlots slots
};

extern RcParam tblVlParams[kVlParamCount];
extern RcInfo g_rcInfo;

// Kind of a row (fixed per row number): selection rows are 0-3, 5-12, 19, 20, 21.
bool IsSelectionRow(int row);
