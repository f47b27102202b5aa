#pragma once

// What the daemon's template transform child gives up before it parses
// anything: a template comes from a member of the socket group, and libxml2
// and libxslt parse it, so a fault in either must give nothing beyond what
// the child holds.

#include <sys/types.h>

namespace zelk::helper::TransformSandbox {

/// The ids the transform runs as: those of nobody and nogroup.
inline constexpr uid_t unprivilegedUid = 65534;
inline constexpr gid_t unprivilegedGid = 65534;

/// The runtime the process carries beside its own code.
enum class Runtime { plain, sanitizer };

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr Runtime thisBuild = Runtime::sanitizer;
#else
inline constexpr Runtime thisBuild = Runtime::plain;
#endif

/// Gives up, for good and for every thread of the process: the supplementary
/// groups, root's ids (for nobody's and nogroup's), every capability, gaining
/// privilege through exec (no_new_privs), being dumped or traced by other
/// processes of nobody, and every system call the transform does not make.
/// Allowed are reading and writing open descriptors, closing them, memory
/// that is never executable, the clock and the process's end; opening a file
/// fails with EACCES and executable memory with EPERM, anything else ends the
/// process (SIGSYS). With the sanitizer runtime, the calls it makes are
/// allowed too (its leak check at exit among them), and opening a file only
/// to read it.
///
/// Must be called as root. Answers whether every step held, each checked
/// after it was made; on false the caller must end without reading its input.
bool enter(Runtime runtime = thisBuild);

}  // namespace zelk::helper::TransformSandbox
