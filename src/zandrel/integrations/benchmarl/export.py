"""A BenchMARL policy as a policy folder (zandrel.policy_files): data that NumPy plays.

Exports the shared-parameter MLP actor of MAPPO or IPPO with continuous actions, whose
deterministic action is the mode of its TanhNormal distribution on [-1, 1]: the tanh of
the location half of the network's last layer.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import torch
from tensordict.nn import TensorDictModuleBase
from torchrl.modules import MultiAgentMLP

from zandrel.integrations.benchmarl import environment_keywords, observation_scale
from zandrel.policy_files import MLPPolicy, Normalisation, trained_config

ACTIVATION_NAMES = {torch.nn.Tanh: "tanh", torch.nn.ReLU: "relu"}
# the fixed scale of normalise_observations as statistics: (x - 0) / sqrt(var + epsilon)
# with var = 1 / scale**2 - epsilon, and a clip no observation reaches
EPSILON = 1e-8
NO_CLIP = 1e12


def mlp_from_benchmarl(policy: TensorDictModuleBase, task_config: dict[str, Any]) -> MLPPolicy:
    """The actor of a BenchMARL experiment (`experiment.policy`) trained on `task_config`."""
    networks = [module for module in policy.modules() if isinstance(module, MultiAgentMLP)]
    if len(networks) != 1 or not networks[0].share_params:
        raise ValueError(
            "expected an actor of one MultiAgentMLP whose parameters all agents share "
            f"(share_policy_params=True), got {len(networks)} MultiAgentMLP modules"
        )
    network = networks[0]
    # the network's modules only describe it; its parameters live in `params`, by index
    modules = list(network._empty_net)
    weights, biases, activations = [], [], []
    for index, module in enumerate(modules):
        if isinstance(module, torch.nn.Linear):
            parameters = network.params[str(index)]
            weights.append(parameters["weight"].detach().cpu().numpy().astype(np.float32))
            biases.append(parameters["bias"].detach().cpu().numpy().astype(np.float32))
        elif type(module) in ACTIVATION_NAMES:
            activations.append(ACTIVATION_NAMES[type(module)])
        else:
            raise ValueError(f"expected Linear layers, tanh and relu, got {module}")
    if len(activations) != len(weights) - 1:
        raise ValueError(f"expected an activation between every two layers, got {modules}")
    # the last layer gives the location and then the scale of each action value
    actions = weights[-1].shape[0] // 2
    weights[-1], biases[-1] = weights[-1][:actions], biases[-1][:actions]
    scale = observation_scale(task_config).astype(np.float64)
    normalisation = None
    if not np.all(scale == 1.0):
        normalisation = Normalisation(np.zeros_like(scale), scale**-2 - EPSILON, NO_CLIP, EPSILON)
    return MLPPolicy(
        weights=tuple(weights),
        biases=tuple(biases),
        activations=(*activations, "identity"),
        output="tanh",
        normalisation=normalisation,
    )


def exported_config(task_config: dict[str, Any]) -> dict[str, Any]:
    """The environment keywords of a task, for a policy folder's "config"."""
    return trained_config(**environment_keywords(task_config))
