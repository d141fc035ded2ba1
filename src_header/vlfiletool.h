// rc file reader, parameter queries and setters, constraint strings, model-file root.
#pragma once

#include <cstdio>

#include "vlresource.h"

// Root of the installed model files: $VELLMAR_ROOT when set and not empty, else the root
// compiled in (VL_MODEL_ROOT, "/opt/vellmar" by default).
const char* GetVellmarRoot();

// The project version set in CMake, for --version.
const char* VlVersion();

// fgets with the line feed dropped; null at end of input.
char* ReadLine(char* buf, int size, FILE* fp);
char* EraseSpace(char* str);  // removes blanks and tabs in place
// Row of the key before the first "=" (value copied out); -1 unknown key, -2 no "=".
int ParamSearch(const char* line, char* value);  // value: at least 1024 bytes
int CommandSearch(const char* command);          // row of a tool option, or -1
// 0 stored; -3 outside nMin..nMax (only when check is non-zero).
int SetNumericalParam(int row, const char* value, RcInfo* info, int check);
// 0 selected; -1 no such item; -2 item not enabled (only when check is non-zero).
int SetSelectionParam(int row, const char* item, RcInfo* info, int check);
int SetIndicatedCmdParam(int row, const char* item, RcInfo* info);  // check always on
// 0 loaded; 1 cannot open (reported); 5 bad or misplaced section line (reported).
int LoadRcFile(const char* path, RcInfo* info);
int GetPjpInnerValue(int row, RcInfo* info);  // asserts a selected item
// Item name selected in the row with that key; null for no such key, a numerical row
// or a row without a selection.
const char* GetKeyValue(const char* key, RcInfo* info);
int GetParamType(int row, const RcInfo* info);  // type code 0-3; asserts a record

// 0 and the current setting as text in buf (at most size - 2 characters), else -1.
int GetParamItemValue(int row, RcInfo* info, char* buf, int size);
// 1 when the item lies in the first brace list of the constraint text.
int IsItemHit(int type, const char* item, const char* constraint);
// Appends a copy up to the last "}"; refuses bad lengths, duplicates and a full list.
void AddConstraint(const char* constraint, RcInfo* info);
void FreeConstraint(RcInfo* info);  // back to the built-in strings
