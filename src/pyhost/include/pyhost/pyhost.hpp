// The support layer shared by every module of the package.
#pragma once

#include "pyhost/args.hpp"
#include "pyhost/classes.hpp"
#include "pyhost/context.hpp"
#include "pyhost/errors.hpp"
#include "pyhost/names.hpp"
#include "pyhost/function.hpp"
#include "pyhost/host_api.hpp"
#include "pyhost/steps.hpp"
#include "pyhost/walk.hpp"
