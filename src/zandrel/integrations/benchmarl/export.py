"""A BenchMARL experiment's policy as a policy folder (zandrel.policy_files), normalisation
included: the task's fixed scale of the observations becomes the folder's statistics."""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np

from zandrel.integrations.benchmarl import environment_keywords, observation_scale
from zandrel.policy_files import MLPPolicy, Normalisation, mlp_from_benchmarl, trained_config

# normalise_observations as statistics: (x - 0) / sqrt(var + epsilon) with
# var = 1 / scale**2 - epsilon, and a clip that no observation reaches
EPSILON = 1e-8
NO_CLIP = 1e12


def exported_policy(experiment: Any) -> MLPPolicy:
    """The experiment's actor, reading the observations its task's environments gave it."""
    network = mlp_from_benchmarl(experiment)
    scale = observation_scale(experiment.task.config).astype(np.float64)
    if np.all(scale == 1.0):
        return network
    statistics = Normalisation(np.zeros_like(scale), scale**-2 - EPSILON, NO_CLIP, EPSILON)
    return dataclasses.replace(network, normalisation=statistics)


def exported_config(task_config: dict[str, Any]) -> dict[str, Any]:
    """The environment keywords of a task, for a policy folder's "config"."""
    return trained_config(**environment_keywords(task_config))
