/*
 * A test-only addon that forks the node process, for the test of what a
 * forked child does with the databases it inherits. Node has no fork of its
 * own; only native code like this can put a node process in that place.
 *
 *   fork()             the child returns into JavaScript (0), the parent
 *                      gets its pid; the child's core dumps and standard
 *                      error are switched off, since it is expected to die
 *   forkAndExit(code)  the child calls exit(code) at once: the atexit
 *                      handlers and static destructors of every library
 *                      run there, and nothing else
 *   wait(pid)          {code, signal} of the child when it has ended
 *   exit(code)         _exit(code)
 */
#define NAPI_VERSION 8
#include <errno.h>
#include <fcntl.h>
#include <node_api.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static int32_t intArg(napi_env env, napi_callback_info info) {
    size_t n = 1;
    napi_value arg;
    int32_t v = 0;
    napi_get_cb_info(env, info, &n, &arg, NULL, NULL);
    if (n < 1 || napi_get_value_int32(env, arg, &v) != napi_ok) napi_throw_type_error(env, NULL, "expected a number");
    return v;
}

static napi_value forkIntoJs(napi_env env, napi_callback_info info) {
    (void)info;
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2);
    }
    napi_value r;
    napi_create_int32(env, (int32_t)pid, &r);
    return r;
}

static napi_value forkAndExit(napi_env env, napi_callback_info info) {
    int32_t code = intArg(env, info);
    pid_t pid = fork();
    if (pid == 0) exit(code);
    napi_value r;
    napi_create_int32(env, (int32_t)pid, &r);
    return r;
}

static napi_value waitFor(napi_env env, napi_callback_info info) {
    pid_t pid = (pid_t)intArg(env, info);
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        napi_throw_error(env, NULL, "waitpid failed");
        return NULL;
    }
    napi_value r, code, signal;
    napi_create_object(env, &r);
    if (WIFEXITED(status)) napi_create_int32(env, WEXITSTATUS(status), &code);
    else napi_get_null(env, &code);
    if (WIFSIGNALED(status)) napi_create_int32(env, WTERMSIG(status), &signal);
    else napi_get_null(env, &signal);
    napi_set_named_property(env, r, "code", code);
    napi_set_named_property(env, r, "signal", signal);
    return r;
}

static napi_value quit(napi_env env, napi_callback_info info) { _exit(intArg(env, info)); }

NAPI_MODULE_INIT() {
    static const struct {
        const char* name;
        napi_callback cb;
    } functions[] = {{"fork", forkIntoJs}, {"forkAndExit", forkAndExit}, {"wait", waitFor}, {"exit", quit}};
    for (size_t i = 0; i < sizeof functions / sizeof functions[0]; i++) {
        napi_value f;
        napi_create_function(env, functions[i].name, NAPI_AUTO_LENGTH, functions[i].cb, NULL, &f);
        napi_set_named_property(env, exports, functions[i].name, f);
    }
    return exports;
}
