// The words for a refusal of OpenOwnFile (file_system.h), the same on both
// homes.
#include "platform/file_system.h"

namespace lmvod::platform {

const char* FileRefusalText(FileRefusal refusal) {
    switch (refusal) {
    case FileRefusal::kSymbolicLink:
        return "a symbolic link";
    case FileRefusal::kNotRegular:
        return "not a regular file";
    case FileRefusal::kOtherNames:
        return "a file with other names";
    case FileRefusal::kNone:
        break;
    }
    return "";
}

}  // namespace lmvod::platform
