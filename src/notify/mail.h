// The advise mail through an SMTP server.
#pragma once

// 1: accepted by the server; 18: switched off; otherwise a failure code
// from 1310 to 1323.
int SendAdviseMail(const char* initFilePath, const char* targetPath);
