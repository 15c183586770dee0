#include "pricewright/api/answers.hpp"

#define PW_API_INTERNAL

#include <algorithm>
#include <cmath>
#include <ctime>
#include <deque>
#include <limits>
#include <thread>
#include <utility>

#include "core/crypto.hpp"
#include "core/decimal.hpp"
#include "core/text.hpp"
#include "platform/named_mutex.hpp"
#include "pricewright/algorithms.hpp"
#include "pricewright/api/internal.hpp"
#include "pricewright/trust_settings.hpp"

namespace api {

namespace fs = std::filesystem;
using core::json::Object;
using core::json::Value;
using namespace internal;

// A reference, so it is bound before any code runs.
const std::string_view& API_BASE = trust_settings::PROVIDER_BASE_URL;

ApiError::~ApiError() = default;

}  // namespace api
