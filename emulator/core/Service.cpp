/*
 * Keeps both registries as function-local statics, built on first use, so registrars in other
 * files can fill them during static initialization.
 */
#include "emulator/core/Service.h"

namespace zkemu {

std::map<std::string, ServiceFactory>& ServiceRegistry() {
  static std::map<std::string, ServiceFactory> registry;
  return registry;
}

std::map<std::string, const void*>& ServiceClasses() {
  static std::map<std::string, const void*> classes;
  return classes;
}

}  // namespace zkemu
