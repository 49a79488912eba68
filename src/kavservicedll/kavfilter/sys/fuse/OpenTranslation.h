// What a Windows caller would have asked for, in access mask, disposition and create options,
// when a program on this host opens, creates or changes a file on a filtered volume. The filter
// decides on those terms only, so every host operation is expressed through one of these.
#pragma once

#include <cstdint>

#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"

namespace kavflt {

struct CreateIntent {
    std::uint32_t desiredAccess = 0;
    std::uint32_t disposition = 0;
    std::uint32_t options = 0;

    friend bool operator==(const CreateIntent&, const CreateIntent&) = default;
};

// open(2) flags of a file open. `createCall` is true when the file system's create operation
// runs (the name did not exist and O_CREAT was given); the kernel strips O_CREAT and O_EXCL
// from a plain open of an existing file, so it cannot be read from the flags alone.
CreateIntent IntentOfOpen(int flags, bool createCall);

// Listing a directory.
CreateIntent IntentOfOpenDirectory();
// mkdir.
CreateIntent IntentOfMakeDirectory();
// mknod, symlink and link: a new name that is not a directory.
CreateIntent IntentOfMakeNode();
// Attribute changes by name (chmod, chown, utimens); `truncates` when the size changes too.
CreateIntent IntentOfAttributeChange(bool truncates);
// unlink, rmdir, the source of a rename and an existing target a rename replaces.
CreateIntent IntentOfDelete(bool directory);

// The errno a refused request returns to the program: EACCES for a denial, so that tools print
// "Permission denied".
int ErrnoOfStatus(NTSTATUS status);

}  // namespace kavflt
