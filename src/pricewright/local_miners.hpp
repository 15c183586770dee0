#pragma once
// Local miner monitoring: read-only access to the owner's miners on private
// networks. Callers include this header; each concept has its own file:
//   local_miners/basics.hpp     LocalMinerError and the fixed limits
//   local_miners/addresses.hpp  private IPv4 rules, the pinned name lookup, discovery hosts
//   local_miners/transport.hpp  ReadOnlyMinerTransport and its connector seam
//   local_miners/replies.hpp    strict readers of miner replies
//   local_miners/probe.hpp      MinerProbe, the miner reading and the catalogs
//   local_miners/connections.hpp LocalMinerConnections: paired-miner file, inspect,
//                                discover, pair, refresh, unpair, status monitor, view
#include "pricewright/local_miners/addresses.hpp"
#include "pricewright/local_miners/basics.hpp"
#include "pricewright/local_miners/connections.hpp"
#include "pricewright/local_miners/probe.hpp"
#include "pricewright/local_miners/replies.hpp"
#include "pricewright/local_miners/transport.hpp"
