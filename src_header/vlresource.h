// Parameter catalogue: the 22 printer settings and the process-wide settings record.
#pragma once

#include <cstdint>
#include <string_view>

inline constexpr int kVlParamCount = 22;        // rows of the catalogue
inline constexpr int kVlMaxItems = 30;          // enable-flag slots per row
inline constexpr int kVlConstraintSlots = 100;  // room in the constraint list
inline constexpr int kVlStaticConstraints = 2;  // built-in strings at the head of the list
inline constexpr int kMaxThreads = 64;          // the print filter's compression threads, at most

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
    const char* pszKey;                 // key in the rc file
    const char* pszCommand;             // settings-tool option; null for Language
    int16_t nItemCount;                 // 0 for a numerical parameter
    const char* const* ppszPrmItem;     // display names
    const char* const* ppszCmdItem;     // item names (rc file, command line)
    const int16_t* pnInnerVal;          // inner values handed to the filter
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

// Storage of the constraint list; slots 0 and 1 hold the built-in strings.
extern const char* tblConstraint[kVlConstraintSlots];
extern const char kVlConstraintResolution[];
extern const char kVlConstraintMedia[];

// Read-only item tables: item names (CmdItem), display names (PrmItem), inner values.
// Rows whose item and display names are the same words use the PrmItem table for both.
extern const char* const tblCmdItem_Media[];
extern const char* const tblPrmItem_Media[];
extern const int16_t tblInnerVal_Media[];
extern const char* const tblCmdItem_PaperType[];
extern const char* const tblPrmItem_PaperType[];
extern const int16_t tblInnerVal_PaperType[];
extern const char* const tblCmdItem_PaperSource[];
extern const char* const tblPrmItem_PaperSource[];
extern const int16_t tblInnerVal_PaperSource[];
extern const char* const tblCmdItem_Resolution[];
extern const char* const tblPrmItem_Resolution[];
extern const int16_t tblInnerVal_Resolution[];
extern const char* const tblCmdItem_Collate[];
extern const char* const tblPrmItem_Collate[];
extern const int16_t tblInnerVal_Collate[];
extern const char* const tblPrmItem_ReversePrinting[];
extern const int16_t tblInnerVal_ReversePrinting[];
extern const char* const tblCmdItem_ColorOrMono[];
extern const char* const tblPrmItem_ColorOrMono[];
extern const int16_t tblInnerVal_ColorOrMono[];
extern const char* const tblCmdItem_ColorMatch[];
extern const char* const tblPrmItem_ColorMatch[];
extern const int16_t tblInnerVal_ColorMatch[];
extern const char* const tblPrmItem_Gray[];
extern const int16_t tblInnerVal_Gray[];
extern const char* const tblPrmItem_ColorEnhance[];
extern const int16_t tblInnerVal_ColorEnhance[];
extern const char* const tblPrmItem_TonerSaveMode[];
extern const int16_t tblInnerVal_TonerSaveMode[];
extern const char* const tblCmdItem_ImproveOutput[];
extern const char* const tblPrmItem_ImproveOutput[];
extern const int16_t tblInnerVal_ImproveOutput[];
extern const char* const tblCmdItem_Duplex[];
extern const char* const tblPrmItem_Duplex[];
extern const int16_t tblInnerVal_Duplex[];
extern const char* const tblPrmItem_SKIP_BLANK[];
extern const int16_t tblInnerVal_SKIP_BLANK[];
extern const char* const tblCmdItem_Language[];
extern const char* const tblPrmItem_Language[];
extern const int16_t tblInnerVal_Language[];

// Kind of a row (fixed per row number): selection rows are 0-3, 5-12, 19, 20, 21.
bool IsSelectionRow(int row);

// Index of the item name in the row, or -1.
int FindRowItem(const RcParam& row, std::string_view item);
