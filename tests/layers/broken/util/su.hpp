#pragma once
// A header of the lowest floor that reaches up: the layer check must refuse it.
#include "commands/cmd.hpp"
