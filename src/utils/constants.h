/*
 * Gives the party roles fixed int values, usable unqualified outside vesk.
 */
#pragma once

namespace vesk {

// Unscoped, so values convert implicitly to int.
enum Party : int { PUBLIC = 0, ALICE = 1, BOB = 2 };

}  // namespace vesk

using vesk::ALICE;
using vesk::BOB;
using vesk::PUBLIC;
