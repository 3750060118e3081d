// SPDX-License-Identifier: BSD-2-Clause
// exporter: what every exporter does alike once a batch of states is in.
#include "exporter.h"

#include "log.h"

void Exporter::flush() {
    send_open();
    send_queued(env_, *this); // what the open datagram joined, or what was queued before it
    if (env_.settings.verbose && sent_since_flush_)
        logmsg(LOG_DEBUG, "flows_exported = %u", flows_exported_);
    sent_since_flush_ = false;
}
