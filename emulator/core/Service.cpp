#include "emulator/core/Service.h"

namespace zkemu {

std::map<std::string, ServiceFactory>& ServiceRegistry() {
  static std::map<std::string, ServiceFactory> registry;
  return registry;
}

}  // namespace zkemu
