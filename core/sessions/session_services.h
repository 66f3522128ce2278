#pragma once
namespace nv::core {
class Router;
// Sessions, model listings and plug-in installation: their requests, the model cache
// drop before engine checks, "core.cancelAll" and shutdown.
void install_sessions(Router& router);
}  // namespace nv::core
