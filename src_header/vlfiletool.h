// rc file reader, parameter queries and setters, constraint strings, model-file root.
#pragma once

#include <cstdio>

#include "vlresource.h"

// Root of the installed model files: $VELLMAR_ROOT when set and not empty, else "/opt/vellmar".
const char* GetVellmarRoot();

char* ReadLine(char* buf, int size, FILE* fp);
char* EraseSpace(char* str);
int ParamSearch(const char* line, char* value);  // value: at least 1024 bytes
int CommandSearch(const char* command);
int SetNumericalParam(int row, const char* value, RcInfo* info, int check);
int SetSelectionParam(int row, const char* item, RcInfo* info, int check);
int SetIndicatedCmdParam(int row, const char* item, RcInfo* info);
int LoadRcFile(const char* path, RcInfo* info);
int GetPjpInnerValue(int row, RcInfo* info);
const char* GetKeyValue(const char* key, RcInfo* info);
int GetParamType(int row, const RcInfo* info);

int GetParamItemValue(int row, RcInfo* info, char* buf, int size);
int IsItemHit(int type, const char* item, const char* constraint);
void AddConstraint(const char* constraint, RcInfo* info);
void FreeConstraint(RcInfo* info);
