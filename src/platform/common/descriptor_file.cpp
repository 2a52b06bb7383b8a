// A FILE over a descriptor: the C runtime's calls differ only in their names.
#include "platform/common/descriptor_file.h"

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#define OpenDescriptorFile _fdopen
#define CloseDescriptor _close
#else
#include <unistd.h>
#define OpenDescriptorFile fdopen
#define CloseDescriptor close
#endif

#include "platform/lasterror.h"

FILE* DescriptorFile(int fd, const char* mode) {
    FILE* file = OpenDescriptorFile(fd, mode);
    if (file == nullptr) {
        SetLastErrorFromErrno(errno);
        CloseDescriptor(fd);
    }
    return file;
}
