#include "src/app/startup_marks.h"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace nv::app {

void StartupMarks::mark(const std::string& name, std::int64_t now_ms) {
  marks_.emplace_back(name, now_ms - origin_ms_);
}

std::string StartupMarks::text() const {
  if (marks_.empty()) return "";
  std::string out = "início:";
  for (std::size_t i = 0; i < marks_.size(); ++i)
    out += (i ? "; " : " ") + marks_[i].first + " em " + std::to_string(marks_[i].second) + " ms";
  return out;
}

namespace {

std::int64_t boottime_ms() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The kernel's start time of this process, in ms of the boot clock. The field after
// the command name's closing parenthesis is counted, since a name may hold spaces.
std::int64_t process_start_ms() {
  std::ifstream f("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return boottime_ms();
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  // Fields 3.. follow; starttime is field 22.
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) {
      long ticks = sysconf(_SC_CLK_TCK);
      if (ticks <= 0) break;
      return static_cast<std::int64_t>(std::stoll(field) * 1000 / ticks);
    }
  }
  return boottime_ms();
}

std::mutex mu;
std::unique_ptr<StartupMarks> marks;
bool taken = false;

}  // namespace

void startup_mark(const std::string& name) {
  std::lock_guard lk(mu);
  if (taken) return;
  if (!marks) marks = std::make_unique<StartupMarks>(process_start_ms());
  marks->mark(name, boottime_ms());
}

std::string startup_marks_take() {
  std::lock_guard lk(mu);
  if (taken || !marks) return "";
  taken = true;
  return marks->text();
}

}  // namespace nv::app
