#pragma once
#include "util/su.hpp"
