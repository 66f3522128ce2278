/*
 * Drives the update facility and turns its results into answers, log lines and command errors. A
 * found update waits in service.pending until an installation takes it; with an empty slot the
 * installation runs a check itself. The command and the scheduled loop share one logged check. A
 * restart has two halves: a request stores the executable's path under a mutex, and a later call
 * reads it and replaces the process.
 */
#include "src/update/service.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "src/bus/dispatcher.h"
#include "src/bus/events.h"
#include "src/bus/events_handle.h"
#include "src/core_link/neighbours.h"

namespace nv::update {

namespace {

void log_line(UpdateService& s, const std::string& line) {
  if (s.log) {
    s.log(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
}

// Guards restart_target, so the request and the final read may come from different threads.
std::mutex restart_mu;
std::optional<std::string> restart_target;

}  // namespace

FindOutcome update_find(UpdateService& service) {
  FindOutcome out;
  if (!service.facility) {
    out.kind = FindOutcome::Failed;
    out.error = "atualizador não configurado";
    return out;
  }
  CheckResult r = service.facility->check();
  if (auto* err = std::get_if<std::string>(&r)) {
    out.kind = FindOutcome::Failed;
    out.error = *err;
  } else if (auto* found = std::get_if<FoundUpdate>(&r)) {
    out.kind = FindOutcome::Found;
    out.version = found->version;
    out.notes = found->notes;
    // Only this branch writes the slot, so a later check that fails or finds nothing leaves an
    // earlier pending update in place.
    service.pending.put(*found);
  }
  return out;
}

InstallOutcome update_download_and_install(UpdateService& service) {
  InstallOutcome out;
  // Taking empties the slot, so a refused update is not retried from it: the next call checks
  // again.
  auto update = service.pending.take();
  if (!update) {
    FindOutcome found = update_find(service);
    if (found.kind == FindOutcome::Failed) {
      out.kind = InstallOutcome::Failed;
      out.error = found.error;
      return out;
    }
    if (found.kind == FindOutcome::None) return out;
    // Read back from the slot because FindOutcome carries no address or signature. It can be empty
    // here if another caller took the update in between.
    update = service.pending.take();
    if (!update) {
      out.kind = InstallOutcome::Failed;
      out.error = "atualização não encontrada";
      return out;
    }
  }
  if (auto why = service.facility->download_and_install(*update); !why.empty()) {
    out.kind = InstallOutcome::Failed;
    out.error = "atualização " + update->version + " recusada: " + why;
    log_line(service, "[updater] " + out.error);
    return out;
  }
  out.kind = InstallOutcome::Installed;
  out.version = update->version;
  return out;
}

Json update_info_json(const FindOutcome& found) {
  Json j = Json::object();
  // This member is present in all three outcomes; a check that finds nothing gives just
  // {"available":false}.
  j["available"] = found.kind == FindOutcome::Found;
  if (found.kind == FindOutcome::Found) {
    j["version"] = found.version;
    if (found.notes) j["notes"] = *found.notes;
  }
  if (found.kind == FindOutcome::Failed) j["reason"] = found.error;
  return j;
}

namespace {
// The check as both the command and the scheduled task run it.
FindOutcome checked(UpdateService& service) {
  FindOutcome found = update_find(service);
  if (found.kind == FindOutcome::Failed) log_line(service, "[updater] verificação sem sucesso: " + found.error);
  return found;
}
}  // namespace

Json update_check_answer(UpdateService& service, app::EventSink* sink, bool broadcast) {
  FindOutcome found = checked(service);
  Json info = update_info_json(found);
  if (broadcast && found.kind == FindOutcome::Found && sink) {
    try {
      // A failing broadcast must not cost the caller the answer, which is already built.
      sink->emit_all("update://available", info);
    } catch (...) {
    }
  }
  return info;
}

void update_install_run(UpdateService& service, const app::StateRegistry& states) {
  // Tested before the slot is touched, so a refusal keeps the pending update for the next try.
  // Without a registered ActiveWork the installation proceeds.
  if (auto active = states.get<core_link::ActiveWork>(); active && !core_link::active_work_empty(*active))
    throw app::CommandError("há sessões ou execuções ativas; confirme o cancelamento antes de atualizar");
  InstallOutcome done = update_download_and_install(service);
  if (done.kind == InstallOutcome::None) throw app::CommandError("nenhuma atualização disponível");
  if (done.kind == InstallOutcome::Failed) throw app::CommandError(done.error);
  log_line(service, "[updater] versão " + done.version + " instalada; reiniciando");
  // Without a restart function, or when it answers false, the call returns normally and the new
  // version waits for the next start.
  if (service.restart && service.restart(service.facility->restart_executable())) {
    // The process is ending and will start the new version: this call never answers.
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

void update_schedule_loop(UpdateService& service, app::EventSink& sink,
                          const std::function<bool(std::chrono::seconds)>& wait) {
  if (!wait(kFirstCheckDelay)) return;
  while (true) {
    FindOutcome found = checked(service);
    if (found.kind == FindOutcome::Found) {
      try {
        // An exception leaving here would end the loop and with it all later checks.
        sink.emit_all("update://available", update_info_json(found));
      } catch (...) {
      }
    }
    if (!wait(kCheckInterval)) return;
  }
}

void update_restart_request(const std::string& executable) {
  std::lock_guard lk(restart_mu);
  // A later request replaces an earlier one, and an empty path counts as no request.
  restart_target = executable;
}

void update_restart_if_requested() {
  std::string target;
  {
    // The lock covers only the copy, not the file reading and the exec that follow.
    std::lock_guard lk(restart_mu);
    if (!restart_target || restart_target->empty()) return;
    target = *restart_target;
  }
  // The same arguments as this start, so the new version opens what this one did.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Each argument ends in a NUL, and empty ones are kept: "a\0\0b\0" gives {"a", "", "b"}.
  for (std::size_t at = 0; at < all.size();) {
    auto end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  // When the command line could not be read, this provides the element that the next line
  // overwrites.
  if (args.empty()) args.push_back(target);
  args[0] = target;
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must not change before execv; the null
  // pointer added below ends the array.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(target.c_str(), argv.data());
  // Reached only when execv failed, since on success it does not return.
  std::fprintf(stderr, "[updater] não foi possível reiniciar %s\n", target.c_str());
}

}  // namespace nv::update
