// SPDX-License-Identifier: MIT
#include "nfs/rpc_library.h"

#include "support/messages.h"

#if !TARNWICK_RPC_LINKED
#include <dlfcn.h>
#endif

namespace tarnwick {

namespace {

#if TARNWICK_RPC_LINKED

constexpr RpcLibrary linked_library{
#define TARNWICK_RPC_ADDRESS(name) .name = &::name,
    TARNWICK_RPC_ENTRY_POINTS(TARNWICK_RPC_ADDRESS)
#undef TARNWICK_RPC_ADDRESS
};

#else

// TRANSLATORS: the library's file name, then the system loader's reason.
constexpr const char* LOAD_FAILURE = N_("mount: cannot load %s: %s");

// Filled all at once by a complete load; never partly.
RpcLibrary loaded_library;
bool library_loaded = false;

template <typename Entry>
bool look_up(void* handle, const char* name, Entry& entry) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) return false;
  entry = reinterpret_cast<Entry>(symbol);
  return true;
}

// Loads the library and every entry point into loaded_library. Returns
// nothing on success, else the loader's reason.
std::optional<std::string> open_library() {
  // No path: the dynamic loader's own search, which for a set-user-ID
  // process ignores LD_LIBRARY_PATH and the like, finds the system's copy.
  // RTLD_LOCAL keeps its symbols (and those of the Kerberos libraries it
  // pulls in) from resolving anything else in the program.
  dlerror();
  void* handle = dlopen(RPC_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return std::string(reason != nullptr ? reason : RPC_LIBRARY_NAME);
  }
  RpcLibrary table;
  const char* missing = nullptr;
#define TARNWICK_RPC_LOOK_UP(name) \
  if (missing == nullptr && !look_up(handle, #name, table.name)) missing = #name;
  TARNWICK_RPC_ENTRY_POINTS(TARNWICK_RPC_LOOK_UP)
#undef TARNWICK_RPC_LOOK_UP
  if (missing != nullptr) {
    const char* reason = dlerror();
    std::string why = reason != nullptr ? reason : missing;
    // Nothing of it is kept, so it may go (the next attempt loads it anew).
    dlclose(handle);
    return why;
  }
  // The handle stays open for the life of the process: the table, and the
  // CLIENTs' operation tables, point into the library.
  loaded_library = table;
  library_loaded = true;
  return std::nullopt;
}

#endif

}  // namespace

#if TARNWICK_RPC_LINKED

NfsResult load_rpc_library() { return NfsResult::done(); }

std::optional<std::string> try_load_rpc_library() { return std::nullopt; }

const RpcLibrary& rpc() { return linked_library; }

#else

NfsResult load_rpc_library() {
  std::optional<std::string> failure = try_load_rpc_library();
  if (!failure) return NfsResult::done();
  error(_(LOAD_FAILURE), RPC_LIBRARY_NAME, failure->c_str());
  return NfsResult::failed();
}

std::optional<std::string> try_load_rpc_library() {
  if (library_loaded) return std::nullopt;
  return open_library();
}

const RpcLibrary& rpc() { return loaded_library; }

#endif

}  // namespace tarnwick
