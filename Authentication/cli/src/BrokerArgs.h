// Broker and domain texts of the command line as library records, and a
// library broker host ("host!TRELport!serviceid") back in its display parts.
#pragma once

#include <string>

#include "zelkat_api.h"

const int kBrokerTextError = static_cast<int>(0xc000002e);

int parseAndAssignBrokerInfo(const std::string& text, zelkat_brokerinfo_t** record, std::string* host,
                             std::string* port, std::string* trelport, std::string* serviceid);
zelkat_brokerinfo_t* makeBrokerInfoStruct(const std::string& host, const std::string& port,
                                          const std::string& trelport, const std::string& serviceid);
int parseBrokerInfoHost(const std::string& hosttext, std::string& host, std::string& trelport,
                        std::string& serviceid);
void parseAndAssignDomain(zelkat_domaininfo_t* record, const std::string& text);
void parseAndAssignBrokerTrelid(zelkat_brokerinfo_t* record, const std::string& text, std::string& serviceid);
