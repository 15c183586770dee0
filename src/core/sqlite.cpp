#include "core/sqlite.hpp"
