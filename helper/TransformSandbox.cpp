#include "helper/TransformSandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace zelk::helper::TransformSandbox {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "the transform's system-call filter knows no other architecture"
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "arguments are read as their low 32 bits");

constexpr std::uint32_t errnoAction(int error) {
    return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
}

// The low 32 bits of a system call's argument.
constexpr std::uint32_t argumentOffset(unsigned index) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t));
}

// A filter program written as a list of rules, each ending in a return, so
// that every jump is short and forward.
class FilterProgram {
public:
    FilterProgram() {
        // Another architecture's numbers mean other calls: none is allowed.
        load(offsetof(seccomp_data, arch));
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0));
        ret(SECCOMP_RET_KILL_PROCESS);
        load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
        // The x32 calls share the architecture but not the numbers.
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1));
        ret(SECCOMP_RET_KILL_PROCESS);
#endif
    }

    void allow(std::initializer_list<long> calls) {
        for (long call : calls) {
            jumpUnlessEqual(static_cast<std::uint32_t>(call), 1);
            ret(SECCOMP_RET_ALLOW);
        }
    }

    void fail(long call, int error) {
        jumpUnlessEqual(static_cast<std::uint32_t>(call), 1);
        ret(errnoAction(error));
    }

    // Allows `call` when none of `bits` is set in its argument `index`;
    // otherwise it fails with `error`.
    void allowWithout(long call, unsigned index, std::uint32_t bits, int error) {
        jumpUnlessEqual(static_cast<std::uint32_t>(call), 5);
        load(argumentOffset(index));
        code_.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, bits));
        jumpUnlessEqual(0, 1);
        ret(SECCOMP_RET_ALLOW);
        ret(errnoAction(error));
    }

    std::vector<sock_filter> finished() {
        ret(SECCOMP_RET_KILL_PROCESS);
        return std::move(code_);
    }

private:
    void load(std::size_t offset) {
        code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offset)));
    }
    void jumpUnlessEqual(std::uint32_t value, std::uint8_t skip) {
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip));
    }
    void ret(std::uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }

    std::vector<sock_filter> code_;
};

std::vector<sock_filter> transformFilter(Runtime runtime) {
    FilterProgram filter;
    // The transform reads its input, writes its answer and ends; its memory
    // comes from brk and mmap; the libraries' one-time set-up (pthread_once)
    // wakes waiters through a futex.
    filter.allow({SYS_read, SYS_write, SYS_close, SYS_exit, SYS_exit_group, SYS_brk, SYS_munmap, SYS_mremap,
                  SYS_madvise, SYS_futex, SYS_clock_gettime, SYS_gettimeofday});
    filter.allowWithout(SYS_mmap, 2, PROT_EXEC, EPERM);
    filter.allowWithout(SYS_mprotect, 2, PROT_EXEC, EPERM);
    if (runtime == Runtime::sanitizer) {
        // The sanitizer's runtime: its memory, its reports and its leak check
        // at exit, which stops the process's threads from a tracer it clones
        // and reads the process's tasks and maps under /proc meanwhile.
        filter.allow({SYS_clone, SYS_ptrace, SYS_wait4, SYS_prctl, SYS_sched_yield, SYS_getpid, SYS_getppid, SYS_gettid,
                      SYS_rt_sigaction, SYS_rt_sigprocmask, SYS_sigaltstack, SYS_getdents64, SYS_lseek,
                      SYS_newfstatat});
#if defined(SYS_getdents)
        filter.allow({SYS_getdents});
#endif
        filter.allowWithout(SYS_openat, 2, O_ACCMODE | O_CREAT | O_TRUNC, EACCES);
#if defined(SYS_open)
        filter.allowWithout(SYS_open, 1, O_ACCMODE | O_CREAT | O_TRUNC, EACCES);
#endif
    } else {
        filter.fail(SYS_openat, EACCES);
#if defined(SYS_open)
        filter.fail(SYS_open, EACCES);
#endif
    }
    return filter.finished();
}

bool holdsOnlyUnprivilegedIds() {
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0) return false;
    for (uid_t uid : {ruid, euid, suid, static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)))}) {
        if (uid != unprivilegedUid) return false;
    }
    for (gid_t gid : {rgid, egid, sgid, static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)))}) {
        if (gid != unprivilegedGid) return false;
    }
    return ::getgroups(0, nullptr) == 0;
}

bool holdsNoCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (const auto& set : data) {
        if (set.effective != 0 || set.permitted != 0 || set.inheritable != 0) return false;
    }
    // The ambient set lies inside the permitted one: it is empty too.
    return true;
}

}  // namespace

bool enter(Runtime runtime) {
    // Groups first: changing them needs the root that the ids give up.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(unprivilegedGid, unprivilegedGid, unprivilegedGid) != 0 ||
        ::setresuid(unprivilegedUid, unprivilegedUid, unprivilegedUid) != 0 || !holdsOnlyUnprivilegedIds()) {
        return false;
    }
    // Leaving root's ids clears the capabilities, unless a securebit kept them.
    if (!holdsNoCapability()) return false;
    // Not dumpable: other processes of nobody (an OpenVPN that gave up root)
    // can neither trace it nor read its memory.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return false;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return false;
    auto code = transformFilter(runtime);
    const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    // On every thread (a sanitizer's runtime may run one of its own); a
    // thread that could not take it is named by a positive answer.
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

}  // namespace zelk::helper::TransformSandbox
