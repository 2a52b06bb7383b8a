// The virus-scan command started on a stored file.
#pragma once

// 10: switched off; 1: started; 0: could not be started.
int RunVirusScan(const char* initFilePath, const char* targetPath);
