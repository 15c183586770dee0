#include "core/threads.hpp"
