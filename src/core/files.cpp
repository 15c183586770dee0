#include "core/files.hpp"
