#pragma once
namespace nv::core {
class Router;
// Registers every request handler and hook of the program on the router.
void install_services(Router& router);
}  // namespace nv::core
