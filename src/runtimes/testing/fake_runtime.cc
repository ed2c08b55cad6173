// A stand-in for the claude and codex executables, for tests. A test copies
// it into a folder of its own under the runtime's name; it is compiled (not
// a script) so that the process's executable is this file itself. What it
// does is told by files in its folder, since an isolated child inherits
// almost no environment:
//   calls/<n>/       each run records argv, env (NUL-separated), cwd, stdin
//                    there, then "ready"; n counts from 1
//   stdout, stderr   printed as they are
//   stdout.<n>       printed instead of stdout on the n-th run, when present
//   exit             the exit status (decimal); exit.<n> on the n-th run
//   refuse_flag      with --no-session-persistence in argv: say it is an
//                    unknown option on standard error and exit 1
//   last_message     copied to the file after --output-last-message, whose
//                    mode is recorded in calls/<n>/last_mode;
//                    last_message.<n> on the n-th run
//   hold             wait (up to a minute) until a file "release" appears;
//                    hold.<n> the same on the n-th run only
//   hook, hook.json  run "<hook> hook SessionStart --runtime claude_code"
//                    with hook.json on standard input, and wait for it
//   thread           print a codex "thread.started" event with this thread
//                    id first; thread.<n> on the n-th run
//   picture          two lines, "session" or "dir" and a file: the file is
//                    copied into $CODEX_HOME/generated_images/<thread>/
//                    (else ~/.codex/...) or into the -C folder, as a picture
//                    generation leaves it; picture.<n> on the n-th run

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

char g_dir[PATH_MAX];

void At(char* out, const char* name) { snprintf(out, PATH_MAX, "%s/%s", g_dir, name); }

bool Exists(const char* name) {
  char p[PATH_MAX];
  At(p, name);
  return access(p, F_OK) == 0;
}

// The whole file, NUL-terminated, in a malloc'ed buffer; null when absent.
char* Slurp(const char* path, size_t* len) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  size_t cap = 4096, n = 0;
  char* buf = static_cast<char*>(malloc(cap + 1));
  for (;;) {
    if (n == cap) {
      cap *= 2;
      buf = static_cast<char*>(realloc(buf, cap + 1));
    }
    ssize_t r = read(fd, buf + n, cap - n);
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  close(fd);
  buf[n] = 0;
  if (len) *len = n;
  return buf;
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void Put(const char* path, const char* p, size_t n) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteAll(fd, p, n);
  close(fd);
}

void Echo(const char* name, int to) {
  char p[PATH_MAX];
  At(p, name);
  size_t n = 0;
  char* s = Slurp(p, &n);
  if (s) WriteAll(to, s, n);
  free(s);
}

int Record(char* call, int argc, char** argv, char** last_msg) {
  char calls[PATH_MAX];
  At(calls, "calls");
  mkdir(calls, 0755);
  int number = 1;
  for (;; ++number) {
    snprintf(call, PATH_MAX, "%s/%d", calls, number);
    if (mkdir(call, 0755) == 0) break;
  }
  char p[PATH_MAX];
  snprintf(p, sizeof p, "%s/argv", call);
  int fd = open(p, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (int i = 0; i < argc; ++i) {
    WriteAll(fd, argv[i], strlen(argv[i]) + 1);
    if (strcmp(argv[i], "--output-last-message") == 0 && i + 1 < argc) *last_msg = argv[i + 1];
  }
  close(fd);
  snprintf(p, sizeof p, "%s/env", call);
  fd = open(p, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (char** e = environ; *e; ++e) WriteAll(fd, *e, strlen(*e) + 1);
  close(fd);
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  snprintf(p, sizeof p, "%s/cwd", call);
  Put(p, cwd, strlen(cwd));
  size_t n = 0;
  char* in = Slurp("/dev/stdin", &n);
  snprintf(p, sizeof p, "%s/stdin", call);
  Put(p, in ? in : "", in ? n : 0);
  free(in);
  if (*last_msg) {
    struct stat st;
    char mode[32] = "absent";
    if (stat(*last_msg, &st) == 0) snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    snprintf(p, sizeof p, "%s/last_mode", call);
    Put(p, mode, strlen(mode));
  }
  return number;
}

void MkdirAll(char* path) {
  for (char* p = path + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = 0;
    mkdir(path, 0755);
    *p = '/';
  }
  mkdir(path, 0755);
}

void CopyInto(const char* dir, const char* file) {
  size_t n = 0;
  char* data = Slurp(file, &n);
  if (!data) return;
  const char* base = strrchr(file, '/');
  base = base ? base + 1 : file;
  char dest[PATH_MAX];
  snprintf(dest, sizeof dest, "%s/%s", dir, base);
  Put(dest, data, n);
  free(data);
}

// The picture drop of a run: where (the session's folder or the -C folder)
// and the fixture copied there.
void DropPicture(const char* order, const char* thread, int argc, char** argv) {
  char where[32] = "", file[PATH_MAX] = "";
  if (sscanf(order, "%31s %4095s", where, file) != 2) return;
  char dir[PATH_MAX];
  if (strcmp(where, "session") == 0) {
    const char* home = getenv("CODEX_HOME");
    char fallback[PATH_MAX];
    if (!home || !*home) {
      snprintf(fallback, sizeof fallback, "%s/.codex", getenv("HOME") ? getenv("HOME") : "/nonexistent");
      home = fallback;
    }
    snprintf(dir, sizeof dir, "%s/generated_images/%s", home, thread ? thread : "");
  } else {
    dir[0] = 0;
    for (int i = 1; i + 1 < argc; ++i) {
      if (strcmp(argv[i], "-C") == 0) snprintf(dir, sizeof dir, "%s", argv[i + 1]);
    }
    if (!dir[0]) return;
  }
  MkdirAll(dir);
  CopyInto(dir, file);
}

void RunHook() {
  char p[PATH_MAX], payload[PATH_MAX];
  At(p, "hook");
  At(payload, "hook.json");
  char* kesh = Slurp(p, nullptr);
  if (!kesh) return;
  kesh[strcspn(kesh, "\n")] = 0;
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(payload, O_RDONLY);
    if (in >= 0) dup2(in, 0);
    char* args[] = {kesh, const_cast<char*>("hook"), const_cast<char*>("SessionStart"),
                    const_cast<char*>("--runtime"), const_cast<char*>("claude_code"), nullptr};
    execve(kesh, args, environ);
    _exit(127);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  free(kesh);
}

}  // namespace

int main(int argc, char** argv) {
  // A caller that stops reading fails the write, as a real runtime would see.
  signal(SIGPIPE, SIG_IGN);
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 100;
  self[n] = 0;
  char* slash = strrchr(self, '/');
  *slash = 0;
  snprintf(g_dir, sizeof g_dir, "%s", self);

  char call[PATH_MAX];
  char* last_msg = nullptr;
  int number = Record(call, argc, argv, &last_msg);
  char ready[PATH_MAX];
  snprintf(ready, sizeof ready, "%s/ready", call);
  Put(ready, "", 0);

  // The n-th run's own file when there is one, else the common one.
  char own[64];
  auto pick = [&](const char* name) -> const char* {
    snprintf(own, sizeof own, "%s.%d", name, number);
    return Exists(own) ? own : name;
  };
  if (Exists("hook")) RunHook();
  snprintf(own, sizeof own, "hold.%d", number);
  if (Exists("hold") || Exists(own)) {
    for (int i = 0; i < 6000 && !Exists("release"); ++i) {
      struct timespec ts = {0, 10 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
  if (Exists("refuse_flag")) {
    for (int i = 1; i < argc; ++i) {
      if (strcmp(argv[i], "--no-session-persistence") == 0) {
        const char msg[] = "error: unknown option '--no-session-persistence'\n";
        WriteAll(2, msg, sizeof msg - 1);
        return 1;
      }
    }
  }
  if (last_msg) {
    char p[PATH_MAX];
    At(p, pick("last_message"));
    size_t len = 0;
    char* s = Slurp(p, &len);
    if (s) Put(last_msg, s, len);
    free(s);
  }
  char tp[PATH_MAX];
  At(tp, pick("thread"));
  char* thread = Slurp(tp, nullptr);
  if (thread) {
    thread[strcspn(thread, "\n")] = 0;
    char event[PATH_MAX + 64];
    int len = snprintf(event, sizeof event, "{\"type\":\"thread.started\",\"thread_id\":\"%s\"}\n", thread);
    WriteAll(1, event, static_cast<size_t>(len));
  }
  char pp[PATH_MAX];
  At(pp, pick("picture"));
  char* picture = Slurp(pp, nullptr);
  if (picture) DropPicture(picture, thread, argc, argv);
  free(picture);
  free(thread);
  Echo(pick("stdout"), 1);
  Echo("stderr", 2);
  char p[PATH_MAX];
  At(p, pick("exit"));
  char* code = Slurp(p, nullptr);
  int rc = code ? atoi(code) : 0;
  free(code);
  return rc;
}
