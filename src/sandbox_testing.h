// SPDX-License-Identifier: BSD-2-Clause
// The sandbox's test seam (sandbox.h): a program that defines tallyd_sandbox_entered is called
// by sandbox_enter right after the daemon entered its sandbox. The sandbox probe
// (tests/probe/sandbox_probe.cpp) defines it to try there what the sandbox must refuse; the
// daemon defines none, so that the weak reference stays null and nothing is called.
//
// A weak C symbol rather than the linker wrapping sandbox_enter: its name depends on no C++
// mangling, which any change of sandbox_enter's signature changes, and it needs no link order
// nor a kind of library the sandbox must be built into.
#pragma once

#include "sandbox.h"

extern "C" __attribute__((weak)) void tallyd_sandbox_entered(const SandboxPlan &plan);
