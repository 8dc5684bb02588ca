#pragma once

// Engine instances from model pairs: the instance configuration the library asks the engine for,
// and init_vesk_model, which loads one pair held in memory and makes its instance.

#include <memory>
#include <string>
#include <vector>

#include "vesk/vesk.h"

// The configuration of an instance on the CPU with float input "input" of `input_shape` and the
// named outputs; one thread, layer fusion on.
vesk::InstanceConfig instance_config(const std::vector<int>& input_shape,
                                     const std::vector<std::string>& outputs);

// Makes one engine instance from a pair of model files held in memory: the network with the given
// input shape and outputs, `n` threads (at least 1). Empty on any failure, which is recorded in
// the status record.
std::shared_ptr<vesk::Instance> init_vesk_model(std::string first, std::string second,
                                                std::vector<int> input_shape,
                                                std::vector<std::string> outputs, int n);
