// Precompiled into every package library (see cmake/package.cmake): the
// standard and third-party headers that most files include, above all
// nlohmann/json, which platform/json.h brings into most of the engine.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
