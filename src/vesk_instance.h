#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vesk/vesk.h"

// Makes one engine instance from a pair of model files held in memory: the network with the given
// input shape and outputs, `n` threads (at least 1). Empty on any failure, which is recorded in
// the status record.
std::shared_ptr<vesk::Instance> init_vesk_model(std::string first, std::string second,
                                                std::vector<int> input_shape,
                                                std::vector<std::string> outputs, int n);
