/*
 * Builds, on first call and once only (a function-local static), the set of names of the method
 * table rows with LAN reach; duplicate names collapse.
 */
#include "remote/remote_method_set.h"

#include "common/method_table.h"

namespace kestravon::ruvi {

const std::set<std::string>& remoteMethodSet() {
    static const std::set<std::string> methods = [] {
        std::set<std::string> lan;
        for (const MethodTraits& row : kMethodTable) {
            if (row.reach == MethodReach::lan) {
                lan.emplace(row.name);
            }
        }
        return lan;
    }();
    return methods;
}

} // namespace kestravon::ruvi
