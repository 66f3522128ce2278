#pragma once
namespace nv::core {
class Router;
// The run requests ("run.start", "run.cancel", "run.snapshot"), the runs' share of
// "core.cancelAll" and of shutdown.
void install_runs(Router& router);
}  // namespace nv::core
