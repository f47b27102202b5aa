/*
 * Holds one activation policy for the whole process, atomic so that threads can read and set it
 * without a lock.
 */
#include "ZelkVPN/base/ActivationPolicy.h"

#include <atomic>

namespace zelk::app {

namespace {
std::atomic<ActivationPolicy> gActivationPolicy{ActivationPolicy::regular};
}  // namespace

ActivationPolicy activationPolicy() { return gActivationPolicy.load(); }
void setActivationPolicy(ActivationPolicy policy) { gActivationPolicy = policy; }

}  // namespace zelk::app
