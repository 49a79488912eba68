// The table of the volume's FUSE operations and the settings of its connection.
#include "kavservicedll/kavfilter/sys/fuse/PassthroughHandlers.h"
#include "kavservicedll/kavfilter/sys/fuse/PassthroughSupport.h"

namespace kavflt {
namespace {

using namespace passthrough;

// The kernel's write-back cache stays off: with it a write the filter refuses would already
// have succeeded for the program (the refusal would surface later, as EIO at close), and the
// filter would see the kernel's page-sized writes, with the file's earlier bytes and through
// whichever open the kernel picks, instead of the program's own. Written data comes in memory,
// as the filter reads it anyway: libfuse's SPLICE_READ (requests read from the device through a
// pipe) would only add a copy. Read data goes the other way, with SPLICE_WRITE and SPLICE_MOVE:
// the reply is spliced from the backing file to the device without passing through this
// process, which takes about three quarters of the daemon's CPU time off a large read. O_TRUNC
// comes with the open, so a truncating open is one request, as it is for the filter. New objects
// come with the caller's umask beside their mode; where the kernel leaves applying it to the file
// system (FUSE_CAP_DONT_MASK), the backing folder applies it, and a folder with a default ACL
// there ignores it, as for programs working on the folder directly.
void Init(void*, fuse_conn_info* connection) {
    for (const unsigned capability :
         {FUSE_CAP_SPLICE_WRITE, FUSE_CAP_SPLICE_MOVE, FUSE_CAP_ATOMIC_O_TRUNC,
          FUSE_CAP_READDIRPLUS, FUSE_CAP_PARALLEL_DIROPS, FUSE_CAP_DONT_MASK}) {
        if (connection->capable & capability) connection->want |= capability;
    }
    connection->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_SPLICE_READ);
    connection->max_write = kMaxWrite;
}

fuse_lowlevel_ops MakeOperations() {
    fuse_lowlevel_ops ops{};
    ops.init = Init;
    ops.lookup = Lookup;
    ops.forget = Forget;
    ops.forget_multi = ForgetMulti;
    ops.getattr = GetAttributes;
    ops.setattr = SetAttributes;
    ops.readlink = ReadLink;
    ops.mknod = MakeNode;
    ops.mkdir = MakeDirectory;
    ops.unlink = Unlink;
    ops.rmdir = RemoveDirectory;
    ops.symlink = MakeSymlink;
    ops.rename = Rename;
    ops.link = MakeLink;
    ops.open = Open;
    ops.create = Create;
    ops.read = Read;
    ops.write_buf = WriteBuffer;
    // No flush: the filter's cleanup runs at release, and closing a duplicate descriptor of a
    // file in a local folder tells nothing. Left out, it costs one request per mount (the kernel
    // stops asking after the first answer), where a handler costs one at every close.
    ops.release = Release;
    ops.fsync = Fsync;
    ops.opendir = OpenDir;
    ops.readdir = ReadDir;
    ops.readdirplus = ReadDirPlus;
    ops.releasedir = ReleaseDir;
    ops.fsyncdir = FsyncDir;
    ops.statfs = StatFs;
    return ops;
}

}  // namespace

const fuse_lowlevel_ops& PassthroughOperations() {
    static const fuse_lowlevel_ops operations = MakeOperations();
    return operations;
}

void CloseLeftOpen(VolumeState& state) {
    CloseAllOpen(state);
}

}  // namespace kavflt
