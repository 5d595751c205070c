#include "platform/threads.hpp"

#include <pthread.h>

#include <string>

namespace pm {

void name_this_thread(std::string_view name) {
  // Linux refuses a name of 16 bytes or more outright: cut it rather than lose it.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace pm
