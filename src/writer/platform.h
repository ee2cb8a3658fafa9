// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The writer implements the platform's Media interface and builds on its
// primitives (errors, pixel buffers, locks), so their names are the writer's
// too. It depends on the interfaces only: the program picks the backends.
namespace dovrin::platform {}

namespace dovrin::writer {
using namespace dovrin::platform;
}  // namespace dovrin::writer
