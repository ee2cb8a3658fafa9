#include "cam_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace dovrin::test {
namespace {

std::uint32_t be32At(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (b.size() < at + 4) return 0;
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto& x : extra)
      if (std::strncmp(*e, x.c_str(), x.find('=') + 1) == 0) replaced = true;
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

std::uint32_t CamRecord::width() const {
  return be32At(payload, 0);
}
std::uint32_t CamRecord::height() const {
  return be32At(payload, 4);
}

CamProcess::CamProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return;
  std::vector<std::string> argv{DOVRIN_CAM_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  auto envStrings = environmentWith(extraEnv);
  std::vector<char*> argp, envp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

CamProcess::~CamProcess() {
  closeInput();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

bool CamProcess::readExactly(std::uint8_t* into, std::size_t n, double deadlineSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadlineSeconds);
  while (n > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t got = ::read(out_, into, n);
    if (got <= 0) return false;
    into += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<CamRecord> CamProcess::next(double deadlineSeconds) {
  std::uint8_t header[8];
  if (!readExactly(header, sizeof header, deadlineSeconds)) return std::nullopt;
  CamRecord r;
  r.tag.assign(header, header + 4);
  const std::vector<std::uint8_t> len(header + 4, header + 8);
  r.payload.resize(be32At(len, 0));
  if (!readExactly(r.payload.data(), r.payload.size(), deadlineSeconds)) return std::nullopt;
  return r;
}

std::optional<CamRecord> CamProcess::nextFrame(double deadlineSeconds) {
  auto r = next(deadlineSeconds);
  if (!r || r->tag != "FRAM") return std::nullopt;
  return r;
}

std::string CamProcess::readToEnd(double deadlineSeconds) {
  std::string all;
  std::uint8_t byte = 0;
  while (readExactly(&byte, 1, deadlineSeconds)) all.push_back(static_cast<char>(byte));
  return all;
}

void CamProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

int CamProcess::wait(double deadlineSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadlineSeconds);
  // Drain the output so that the child never blocks on a full pipe.
  std::uint8_t sink[65536];
  while (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0 && ::read(out_, sink, sizeof sink) <= 0) ::usleep(5000);
  }
  return -1;
}

CamRun runCam(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  CamProcess p(args, extraEnv);
  p.closeInput();
  CamRun run;
  run.out = p.readToEnd();
  run.status = p.wait();
  return run;
}

}  // namespace dovrin::test
