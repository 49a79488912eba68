// The volume's FUSE operations, by what they work on. Each asks the filter in the terms a
// Windows caller would have used, then does the same operation on the backing folder and
// returns its real errno.
#pragma once

#include "kavservicedll/kavfilter/sys/fuse/VolumeState.h"

namespace kavflt::passthrough {

// Names and attributes (PassthroughNames.cpp).
void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t count);
void ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets);
void GetAttributes(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void SetAttributes(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int valid,
                   fuse_file_info* fi);
void ReadLink(fuse_req_t req, fuse_ino_t ino);
void MakeNode(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev);
void MakeDirectory(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
void MakeSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name);
void MakeLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName);
void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
void RemoveDirectory(fuse_req_t req, fuse_ino_t parent, const char* name);
void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
            const char* newName, unsigned int flags);
void StatFs(fuse_req_t req, fuse_ino_t ino);

// Open files and directories (PassthroughFiles.cpp).
void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi);
void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi);
void WriteBuffer(fuse_req_t req, fuse_ino_t ino, fuse_bufvec* in, off_t offset, fuse_file_info* fi);
void Release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void Fsync(fuse_req_t req, fuse_ino_t ino, int dataOnly, fuse_file_info* fi);
void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi);
void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi);
void ReleaseDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void FsyncDir(fuse_req_t req, fuse_ino_t ino, int dataOnly, fuse_file_info* fi);
// Closes what the kernel can no longer release, with the filter's cleanup of each file.
void CloseAllOpen(VolumeState& state);

}  // namespace kavflt::passthrough
