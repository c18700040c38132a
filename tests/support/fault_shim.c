/* A fault-injection shim for the real kestrin binary, loaded with LD_PRELOAD: it stands in front
 * of the system calls that save, flush and delete files, fails or stops the ones a test names, and
 * traces them all.
 *
 *   KESTRIN_FAULTS=RULE;RULE;...      RULE is FUNCTION[@TEXT]:N:ACTION
 *
 *   FUNCTION  open (open, open64, openat, openat64), rename (rename, renameat, renameat2),
 *             link (link, linkat), unlink (unlink, unlinkat, remove), statfs (statfs, fstatfs),
 *             fsync, fdatasync, syncfs, write (write, writev), close, fchown, fchmod, fsetxattr
 *   @TEXT     only calls whose path contains TEXT count: the first path argument, or for a call
 *             on a descriptor the descriptor's path as /proc/self/fd tells it (absolute; a
 *             deleted or O_TMPFILE file ends with " (deleted)")
 *   N         the Nth call that matches, from 1; N+ is that call and every later one
 *   ACTION    an errno name (EIO, ENOSPC, EPIPE, EROFS, EACCES, EPERM, EXDEV, EINTR, EBUSY,
 *             ENOTSUP, EOPNOTSUPP, EINVAL, ...): the call is not made and fails with it;
 *             stop: the process stops itself (SIGSTOP), and makes the call once continued;
 *             SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL: raised first, then the call is made;
 *             fuse, nfs (statfs only): the call is made, and its f_type is FUSE's or NFS's.
 *
 *   KESTRIN_TRACE=FILE                every call above is appended to FILE as one line,
 *                                     "FUNCTION ARGS = RESULT", with one write(2):
 *
 *     open in/a.blob O_RDONLY|O_CLOEXEC|O_NONBLOCK = 3
 *     write /tmp/t/in/.a.rtf.kestrin-Xy12ab 3000 = 3000
 *     rename in/.a.rtf.kestrin-Xy12ab -> in/a.rtf = -1 EIO (injected)
 *     syncfs /tmp/t/in = 0
 *
 * Paths given as arguments appear as given (joined to the folder of a descriptor for the *at
 * calls), descriptors as their paths. The shim's own calls are neither traced nor counted. The C
 * library's stdio writes through calls of its own that no shim sees: a log write fails for real
 * (a full disk, a closed pipe, a file-size limit).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define MAX_RULES 32
#define TEXT_SIZE 256
#define PATH_SIZE 4096

enum action_kind { ACT_ERRNO, ACT_STOP, ACT_SIGNAL, ACT_FUSE, ACT_NFS };

struct rule {
    char function[16];
    char text[TEXT_SIZE]; /* empty: every call */
    unsigned long from;   /* the first matching call that the action takes, from 1 */
    int onwards;          /* N+: every matching call from `from` on */
    unsigned long seen;   /* matching calls so far */
    enum action_kind kind;
    int value; /* the errno or the signal */
};

static struct rule rules[MAX_RULES];
static int rule_count;
static int trace_fd = -1;

struct name_value {
    const char* name;
    int value;
};

static const struct name_value errno_names[] = {{"EIO", EIO},
                                                {"ENOSPC", ENOSPC},
                                                {"EPIPE", EPIPE},
                                                {"EROFS", EROFS},
                                                {"EACCES", EACCES},
                                                {"EPERM", EPERM},
                                                {"EXDEV", EXDEV},
                                                {"EINTR", EINTR},
                                                {"EBUSY", EBUSY},
                                                {"ENOTSUP", ENOTSUP},
                                                {"EOPNOTSUPP", EOPNOTSUPP},
                                                {"EINVAL", EINVAL},
                                                {"ENOENT", ENOENT},
                                                {"EEXIST", EEXIST},
                                                {"EDQUOT", EDQUOT},
                                                {"EFBIG", EFBIG},
                                                {"EISDIR", EISDIR},
                                                {"ENOTDIR", ENOTDIR},
                                                {"EBADF", EBADF},
                                                {"EAGAIN", EAGAIN},
                                                {"ELOOP", ELOOP},
                                                {"EMLINK", EMLINK},
                                                {"ENOMEM", ENOMEM},
                                                {"ENAMETOOLONG", ENAMETOOLONG},
                                                {"ENOTEMPTY", ENOTEMPTY},
                                                {"ETXTBSY", ETXTBSY},
                                                {"ENXIO", ENXIO},
                                                {"ENODEV", ENODEV},
                                                {"ESTALE", ESTALE},
                                                {"ENODATA", ENODATA},
                                                {"E2BIG", E2BIG},
                                                {"ERANGE", ERANGE},
                                                {NULL, 0}};

static const struct name_value signal_names[] = {{"SIGINT", SIGINT},   {"SIGTERM", SIGTERM},
                                                 {"SIGHUP", SIGHUP},   {"SIGQUIT", SIGQUIT},
                                                 {"SIGKILL", SIGKILL}, {NULL, 0}};

static const struct name_value open_flags[] = {{"O_CREAT", O_CREAT},
                                               {"O_EXCL", O_EXCL},
                                               {"O_TRUNC", O_TRUNC},
                                               {"O_APPEND", O_APPEND},
                                               {"O_DIRECTORY", O_DIRECTORY},
                                               {"O_NOFOLLOW", O_NOFOLLOW},
                                               {"O_CLOEXEC", O_CLOEXEC},
                                               {"O_NONBLOCK", O_NONBLOCK},
                                               {"O_PATH", O_PATH},
                                               {"O_NOCTTY", O_NOCTTY},
                                               {"O_SYNC", O_SYNC},
                                               {"O_DSYNC", O_DSYNC},
                                               {NULL, 0}};

static int find_value(const struct name_value* table, const char* name, size_t length) {
    for (; table->name != NULL; ++table) {
        if (strlen(table->name) == length && strncmp(table->name, name, length) == 0) {
            return table->value;
        }
    }
    return 0;
}

static const char* errno_name(int error) {
    const struct name_value* entry = errno_names;
    for (; entry->name != NULL; ++entry) {
        if (entry->value == error) return entry->name;
    }
    return "E?";
}

/* snprintf, where a text cut at the end of the buffer is fine. */
__attribute__((format(printf, 3, 4))) static int put(char* out, size_t size, const char* format,
                                                     ...) {
    va_list arguments;
    int length;
    va_start(arguments, format);
    length = vsnprintf(out, size, format, arguments);
    va_end(arguments);
    return length;
}

/* The real functions, found once. */
typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*rename_fn)(const char*, const char*);
typedef int (*renameat_fn)(int, const char*, int, const char*);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);
typedef int (*link_fn)(const char*, const char*);
typedef int (*linkat_fn)(int, const char*, int, const char*, int);
typedef int (*unlink_fn)(const char*);
typedef int (*unlinkat_fn)(int, const char*, int);
typedef int (*fd_fn)(int);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*writev_fn)(int, const struct iovec*, int);
typedef int (*fchown_fn)(int, uid_t, gid_t);
typedef int (*fchmod_fn)(int, mode_t);
typedef int (*fsetxattr_fn)(int, const char*, const void*, size_t, int);
typedef int (*statfs_fn)(const char*, struct statfs*);
typedef int (*fstatfs_fn)(int, struct statfs*);

static struct {
    open_fn open, open64;
    openat_fn openat, openat64;
    rename_fn rename;
    renameat_fn renameat;
    renameat2_fn renameat2;
    link_fn link;
    linkat_fn linkat;
    unlink_fn unlink;
    unlinkat_fn unlinkat;
    unlink_fn remove;
    fd_fn fsync, fdatasync, syncfs, close;
    write_fn write;
    writev_fn writev;
    fchown_fn fchown;
    fchmod_fn fchmod;
    fsetxattr_fn fsetxattr;
    statfs_fn statfs;
    fstatfs_fn fstatfs;
} real;

/* dlsym gives an object pointer; the function behind it is reached through a copy of it. */
static void resolve(void* field, size_t size, const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    memcpy(field, &symbol, size);
}

#define RESOLVE(field) resolve(&real.field, sizeof real.field, #field)

/* One rule from its text, FUNCTION[@TEXT]:N:ACTION: 1 when it is understood. TEXT may hold a
 * colon, so N and ACTION are taken from the end. */
static int parse_rule(char* piece, struct rule* rule) {
    char* action = strrchr(piece, ':');
    char* count;
    char* at;
    char* end;
    memset(rule, 0, sizeof *rule);
    if (action == NULL) return 0;
    *action++ = '\0';
    count = strrchr(piece, ':');
    if (count == NULL) return 0;
    *count++ = '\0';
    at = strchr(piece, '@');
    if (at != NULL) {
        *at++ = '\0';
        put(rule->text, sizeof rule->text, "%s", at);
    }
    put(rule->function, sizeof rule->function, "%s", piece);
    rule->from = strtoul(count, &end, 10);
    rule->onwards = *end == '+';
    if (rule->from == 0 || (*end != '\0' && strcmp(end, "+") != 0)) return 0;
    if (strcmp(action, "stop") == 0) {
        rule->kind = ACT_STOP;
    } else if (strcmp(action, "fuse") == 0) {
        rule->kind = ACT_FUSE;
    } else if (strcmp(action, "nfs") == 0) {
        rule->kind = ACT_NFS;
    } else if ((rule->value = find_value(signal_names, action, strlen(action))) != 0) {
        rule->kind = ACT_SIGNAL;
    } else if ((rule->value = find_value(errno_names, action, strlen(action))) != 0) {
        rule->kind = ACT_ERRNO;
    } else {
        return 0;
    }
    return 1;
}

static void parse_rules(const char* text) {
    while (text != NULL && *text != '\0') {
        const char* end = strchr(text, ';');
        const size_t length = end != NULL ? (size_t)(end - text) : strlen(text);
        char piece[TEXT_SIZE + 64];
        if (length > 0) {
            put(piece, sizeof piece, "%.*s", (int)length, text);
            if (length >= sizeof piece || rule_count == MAX_RULES ||
                !parse_rule(piece, &rules[rule_count])) {
                /* A test whose rule is ignored would pass for the wrong reason: say so loudly. */
                static const char message[] = "fault shim: rule not understood, ending\n";
                ssize_t ignored = real.write(2, message, sizeof message - 1);
                (void)ignored;
                _exit(125);
            }
            ++rule_count;
        }
        text = end != NULL ? end + 1 : NULL;
    }
}

__attribute__((constructor)) static void shim_start(void) {
    static int started;
    const char* trace;
    if (started) return;
    started = 1;
    RESOLVE(open);
    RESOLVE(open64);
    RESOLVE(openat);
    RESOLVE(openat64);
    RESOLVE(rename);
    RESOLVE(renameat);
    RESOLVE(renameat2);
    RESOLVE(link);
    RESOLVE(linkat);
    RESOLVE(unlink);
    RESOLVE(unlinkat);
    RESOLVE(remove);
    RESOLVE(fsync);
    RESOLVE(fdatasync);
    RESOLVE(syncfs);
    RESOLVE(close);
    RESOLVE(write);
    RESOLVE(writev);
    RESOLVE(fchown);
    RESOLVE(fchmod);
    RESOLVE(fsetxattr);
    RESOLVE(statfs);
    RESOLVE(fstatfs);
    parse_rules(getenv("KESTRIN_FAULTS"));
    trace = getenv("KESTRIN_TRACE");
    if (trace != NULL && *trace != '\0') {
        trace_fd = real.open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (trace_fd >= 0 && trace_fd < 100) {
            /* Far from the descriptors the program counts on. */
            const int moved = fcntl(trace_fd, F_DUPFD_CLOEXEC, 900);
            if (moved >= 0) {
                real.close(trace_fd);
                trace_fd = moved;
            }
        }
    }
}

/* The path of an open descriptor. */
static void descriptor_path(int fd, char* out, size_t size) {
    char link[64];
    ssize_t length;
    put(link, sizeof link, "/proc/self/fd/%d", fd);
    length = readlink(link, out, size - 1);
    if (length < 0) {
        put(out, size, "fd %d", fd);
        return;
    }
    out[length] = '\0';
}

/* A path relative to a descriptor's folder, as one path. */
static void at_path(int dirfd, const char* path, char* out, size_t size) {
    char folder[PATH_SIZE];
    if (path == NULL) path = "";
    if (dirfd == AT_FDCWD || path[0] == '/') {
        put(out, size, "%s", path);
        return;
    }
    descriptor_path(dirfd, folder, sizeof folder);
    put(out, size, "%s%s%s", folder, path[0] != '\0' ? "/" : "", path);
}

/* The first rule that takes this call, counting the call against every rule that it matches. */
static const struct rule* decide(const char* function, const char* path) {
    const struct rule* chosen = NULL;
    int i;
    for (i = 0; i < rule_count; ++i) {
        struct rule* rule = &rules[i];
        if (strcmp(rule->function, function) != 0) continue;
        if (rule->text[0] != '\0' && (path == NULL || strstr(path, rule->text) == NULL)) continue;
        ++rule->seen;
        if (chosen == NULL &&
            (rule->seen == rule->from || (rule->onwards && rule->seen > rule->from))) {
            chosen = rule;
        }
    }
    return chosen;
}

/* Acts before the call: 1 when the call is not to be made (errno set), else 0. */
static int before(const struct rule* rule) {
    if (rule == NULL) return 0;
    switch (rule->kind) {
        case ACT_ERRNO:
            errno = rule->value;
            return 1;
        case ACT_STOP:
            raise(SIGSTOP);
            return 0;
        case ACT_SIGNAL:
            raise(rule->value);
            return 0;
        case ACT_FUSE:
        case ACT_NFS:
            return 0;
    }
    return 0;
}

static void trace(const char* what, long result, int error, const struct rule* rule) {
    char line[2 * PATH_SIZE + 128];
    int length;
    ssize_t ignored;
    if (trace_fd < 0) return;
    if (result < 0) {
        length = put(line, sizeof line, "%s = %ld %s%s\n", what, result, errno_name(error),
                     rule != NULL && rule->kind == ACT_ERRNO ? " (injected)" : "");
    } else {
        length = put(line, sizeof line, "%s = %ld\n", what, result);
    }
    if (length <= 0) return;
    if ((size_t)length >= sizeof line) {
        length = (int)sizeof line - 1;
        line[length - 1] = '\n';
    }
    ignored = real.write(trace_fd, line, (size_t)length);
    (void)ignored;
}

static void flag_text(int flags, char* out, size_t size) {
    const struct name_value* entry = open_flags;
    const int access = flags & O_ACCMODE;
    size_t used = (size_t)put(out, size, "%s",
                              access == O_WRONLY ? "O_WRONLY"
                              : access == O_RDWR ? "O_RDWR"
                                                 : "O_RDONLY");
#ifdef O_TMPFILE
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        used += (size_t)put(out + used, size - used, "|O_TMPFILE");
        flags &= ~O_TMPFILE;
    }
#endif
    for (; entry->name != NULL && used < size; ++entry) {
        if ((flags & entry->value) == entry->value) {
            used += (size_t)put(out + used, size - used, "|%s", entry->name);
        }
    }
}

/* Every wrapper keeps errno as the real call left it. */

static int traced_open(const char* function, int dirfd, const char* path, int flags, mode_t mode,
                       int at) {
    char full[PATH_SIZE];
    char what[PATH_SIZE + 256];
    char flag_names[256];
    const struct rule* rule;
    int result;
    int error;
    if (real.open == NULL) shim_start();
    at_path(at ? dirfd : AT_FDCWD, path, full, sizeof full);
    rule = decide("open", full);
    if (before(rule)) {
        result = -1;
    } else if (!at) {
        result = strcmp(function, "open64") == 0 ? real.open64(path, flags, mode)
                                                 : real.open(path, flags, mode);
    } else {
        result = strcmp(function, "openat64") == 0 ? real.openat64(dirfd, path, flags, mode)
                                                   : real.openat(dirfd, path, flags, mode);
    }
    error = errno;
    flag_text(flags, flag_names, sizeof flag_names);
    put(what, sizeof what, "%s %s %s", function, full, flag_names);
    trace(what, result, error, rule);
    errno = error;
    return result;
}

static mode_t mode_argument(int flags, va_list arguments) {
#ifdef O_TMPFILE
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
#else
    if ((flags & O_CREAT) != 0) {
#endif
        return (mode_t)va_arg(arguments, unsigned int);
    }
    return 0;
}

int open(const char* path, int flags, ...) {
    va_list arguments;
    mode_t mode;
    va_start(arguments, flags);
    mode = mode_argument(flags, arguments);
    va_end(arguments);
    return traced_open("open", AT_FDCWD, path, flags, mode, 0);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    mode_t mode;
    va_start(arguments, flags);
    mode = mode_argument(flags, arguments);
    va_end(arguments);
    return traced_open("open64", AT_FDCWD, path, flags, mode, 0);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list arguments;
    mode_t mode;
    va_start(arguments, flags);
    mode = mode_argument(flags, arguments);
    va_end(arguments);
    return traced_open("openat", dirfd, path, flags, mode, 1);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list arguments;
    mode_t mode;
    va_start(arguments, flags);
    mode = mode_argument(flags, arguments);
    va_end(arguments);
    return traced_open("openat64", dirfd, path, flags, mode, 1);
}

/* rename, renameat, renameat2: `rule` matches the first path. */
static int traced_rename(const char* function, int old_dir, const char* old_path, int new_dir,
                         const char* new_path, unsigned int flags, int kind) {
    char from[PATH_SIZE];
    char to[PATH_SIZE];
    char what[2 * PATH_SIZE + 64];
    const struct rule* rule;
    int result;
    int error;
    if (real.rename == NULL) shim_start();
    at_path(old_dir, old_path, from, sizeof from);
    at_path(new_dir, new_path, to, sizeof to);
    rule = decide("rename", from);
    if (before(rule)) {
        result = -1;
    } else if (kind == 0) {
        result = real.rename(old_path, new_path);
    } else if (kind == 1) {
        result = real.renameat(old_dir, old_path, new_dir, new_path);
    } else {
        result = real.renameat2(old_dir, old_path, new_dir, new_path, flags);
    }
    error = errno;
    if (kind == 2) {
        put(what, sizeof what, "%s %s -> %s 0x%x", function, from, to, flags);
    } else {
        put(what, sizeof what, "%s %s -> %s", function, from, to);
    }
    trace(what, result, error, rule);
    errno = error;
    return result;
}

int rename(const char* old_path, const char* new_path) {
    return traced_rename("rename", AT_FDCWD, old_path, AT_FDCWD, new_path, 0, 0);
}

int renameat(int old_dir, const char* old_path, int new_dir, const char* new_path) {
    return traced_rename("renameat", old_dir, old_path, new_dir, new_path, 0, 1);
}

int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path,
              unsigned int flags) {
    return traced_rename("renameat2", old_dir, old_path, new_dir, new_path, flags, 2);
}

/* link, linkat: the rule matches the existing file's path. */
static int traced_link(const char* function, int old_dir, const char* old_path, int new_dir,
                       const char* new_path, int flags, int at) {
    char from[PATH_SIZE];
    char to[PATH_SIZE];
    char what[2 * PATH_SIZE + 64];
    const struct rule* rule;
    int result;
    int error;
    if (real.link == NULL) shim_start();
    if (at && (flags & AT_EMPTY_PATH) != 0 && (old_path == NULL || old_path[0] == '\0')) {
        descriptor_path(old_dir, from, sizeof from);
    } else {
        at_path(old_dir, old_path, from, sizeof from);
    }
    at_path(new_dir, new_path, to, sizeof to);
    rule = decide("link", from);
    if (before(rule)) {
        result = -1;
    } else if (!at) {
        result = real.link(old_path, new_path);
    } else {
        result = real.linkat(old_dir, old_path, new_dir, new_path, flags);
    }
    error = errno;
    put(what, sizeof what, "%s %s -> %s", function, from, to);
    trace(what, result, error, rule);
    errno = error;
    return result;
}

int link(const char* old_path, const char* new_path) {
    return traced_link("link", AT_FDCWD, old_path, AT_FDCWD, new_path, 0, 0);
}

int linkat(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags) {
    return traced_link("linkat", old_dir, old_path, new_dir, new_path, flags, 1);
}

static int traced_unlink(const char* function, int dirfd, const char* path, int flags, int at) {
    char full[PATH_SIZE];
    char what[PATH_SIZE + 64];
    const struct rule* rule;
    int result;
    int error;
    if (real.unlink == NULL) shim_start();
    at_path(at ? dirfd : AT_FDCWD, path, full, sizeof full);
    rule = decide("unlink", full);
    if (before(rule)) {
        result = -1;
    } else if (at) {
        result = real.unlinkat(dirfd, path, flags);
    } else if (strcmp(function, "remove") == 0) {
        result = real.remove(path);
    } else {
        result = real.unlink(path);
    }
    error = errno;
    put(what, sizeof what, "%s %s%s", function, full,
        (flags & AT_REMOVEDIR) != 0 ? " AT_REMOVEDIR" : "");
    trace(what, result, error, rule);
    errno = error;
    return result;
}

int unlink(const char* path) { return traced_unlink("unlink", AT_FDCWD, path, 0, 0); }

/* The C library's remove deletes through calls of its own, which the shim would not see. */
int remove(const char* path) { return traced_unlink("remove", AT_FDCWD, path, 0, 0); }

int unlinkat(int dirfd, const char* path, int flags) {
    return traced_unlink("unlinkat", dirfd, path, flags, 1);
}

/* The calls on one descriptor and nothing else. */
static int traced_fd_call(const char* function, fd_fn call, int fd) {
    char path[PATH_SIZE];
    char what[PATH_SIZE + 64];
    const struct rule* rule;
    int result;
    int error;
    descriptor_path(fd, path, sizeof path);
    rule = decide(function, path);
    result = before(rule) ? -1 : call(fd);
    error = errno;
    put(what, sizeof what, "%s %s", function, path);
    trace(what, result, error, rule);
    errno = error;
    return result;
}

int fsync(int fd) {
    if (real.fsync == NULL) shim_start();
    return traced_fd_call("fsync", real.fsync, fd);
}

int fdatasync(int fd) {
    if (real.fdatasync == NULL) shim_start();
    return traced_fd_call("fdatasync", real.fdatasync, fd);
}

int syncfs(int fd) {
    if (real.syncfs == NULL) shim_start();
    return traced_fd_call("syncfs", real.syncfs, fd);
}

int close(int fd) {
    if (real.close == NULL) shim_start();
    if (fd == trace_fd && fd >= 0) {
        /* The program closing every descriptor does not silence the trace. */
        errno = EBADF;
        return -1;
    }
    return traced_fd_call("close", real.close, fd);
}

ssize_t write(int fd, const void* data, size_t size) {
    char path[PATH_SIZE];
    char what[PATH_SIZE + 64];
    const struct rule* rule;
    ssize_t result;
    int error;
    if (real.write == NULL) shim_start();
    descriptor_path(fd, path, sizeof path);
    rule = decide("write", path);
    result = before(rule) ? -1 : real.write(fd, data, size);
    error = errno;
    put(what, sizeof what, "write %s %zu", path, size);
    trace(what, (long)result, error, rule);
    errno = error;
    return result;
}

/* writev counts as a write, of the pieces' bytes together. */
ssize_t writev(int fd, const struct iovec* pieces, int count) {
    char path[PATH_SIZE];
    char what[PATH_SIZE + 64];
    const struct rule* rule;
    ssize_t result;
    int error;
    size_t size = 0;
    int i;
    if (real.writev == NULL) shim_start();
    for (i = 0; i < count; ++i) size += pieces[i].iov_len;
    descriptor_path(fd, path, sizeof path);
    rule = decide("write", path);
    result = before(rule) ? -1 : real.writev(fd, pieces, count);
    error = errno;
    put(what, sizeof what, "writev %s %zu", path, size);
    trace(what, (long)result, error, rule);
    errno = error;
    return result;
}

int fchown(int fd, uid_t owner, gid_t group) {
    char path[PATH_SIZE];
    char what[PATH_SIZE + 64];
    const struct rule* rule;
    int result;
    int error;
    if (real.fchown == NULL) shim_start();
    descriptor_path(fd, path, sizeof path);
    rule = decide("fchown", path);
    result = before(rule) ? -1 : real.fchown(fd, owner, group);
    error = errno;
    put(what, sizeof what, "fchown %s %ld %ld", path, (long)owner, (long)group);
    trace(what, result, error, rule);
    errno = error;
    return result;
}

int fchmod(int fd, mode_t mode) {
    char path[PATH_SIZE];
    char what[PATH_SIZE + 64];
    const struct rule* rule;
    int result;
    int error;
    if (real.fchmod == NULL) shim_start();
    descriptor_path(fd, path, sizeof path);
    rule = decide("fchmod", path);
    result = before(rule) ? -1 : real.fchmod(fd, mode);
    error = errno;
    put(what, sizeof what, "fchmod %s %04o", path, (unsigned int)mode);
    trace(what, result, error, rule);
    errno = error;
    return result;
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    char path[PATH_SIZE];
    char what[PATH_SIZE + 256];
    const struct rule* rule;
    int result;
    int error;
    if (real.fsetxattr == NULL) shim_start();
    descriptor_path(fd, path, sizeof path);
    rule = decide("fsetxattr", path);
    result = before(rule) ? -1 : real.fsetxattr(fd, name, value, size, flags);
    error = errno;
    put(what, sizeof what, "fsetxattr %s %s %zu", path, name != NULL ? name : "", size);
    trace(what, result, error, rule);
    errno = error;
    return result;
}

/* After a statfs the rule may claim another file system type. */
static void claim_type(const struct rule* rule, int result, struct statfs* info) {
    if (rule == NULL || result != 0 || info == NULL) return;
    if (rule->kind == ACT_FUSE) info->f_type = 0x65735546;
    if (rule->kind == ACT_NFS) info->f_type = 0x6969;
}

int statfs(const char* path, struct statfs* info) {
    char what[PATH_SIZE + 64];
    const struct rule* rule;
    int result;
    int error;
    if (real.statfs == NULL) shim_start();
    rule = decide("statfs", path);
    result = before(rule) ? -1 : real.statfs(path, info);
    error = errno;
    claim_type(rule, result, info);
    put(what, sizeof what, "statfs %s", path);
    if (result == 0) {
        put(what + strlen(what), sizeof what - strlen(what), " type 0x%lx",
            (unsigned long)info->f_type);
    }
    trace(what, result, error, rule);
    errno = error;
    return result;
}

int fstatfs(int fd, struct statfs* info) {
    char path[PATH_SIZE];
    char what[PATH_SIZE + 64];
    const struct rule* rule;
    int result;
    int error;
    if (real.fstatfs == NULL) shim_start();
    descriptor_path(fd, path, sizeof path);
    rule = decide("statfs", path);
    result = before(rule) ? -1 : real.fstatfs(fd, info);
    error = errno;
    claim_type(rule, result, info);
    put(what, sizeof what, "fstatfs %s", path);
    if (result == 0) {
        put(what + strlen(what), sizeof what - strlen(what), " type 0x%lx",
            (unsigned long)info->f_type);
    }
    trace(what, result, error, rule);
    errno = error;
    return result;
}
