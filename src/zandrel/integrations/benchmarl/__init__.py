"""Zandrel tasks for BenchMARL: push_1x1, push_2x2, push_3x3 and visit_all_2x2, and the
same tasks with discrete actions, named with a _discrete suffix (push_1x1_discrete, ...).

Needs the `benchmarl` extra: ``pip install "zandrel[benchmarl]"``. Importing this module
registers the tasks with BenchMARL, as ``zandrel/<task>``; from Python::

    from zandrel.integrations.benchmarl import ZandrelTask
    task = ZandrelTask.PUSH_2X2.get_task()  # the configuration of conf/task/zandrel/push_2x2.yaml

and from BenchMARL's command line, where a Hydra plugin installed with Zandrel adds the
task configurations and registers the tasks::

    python -m benchmarl.run algorithm=mappo task=zandrel/push_1x1
    python -m benchmarl.run algorithm=qmix task=zandrel/push_1x1_discrete

Each task is one vectorised :func:`zandrel.integrations.torchrl.torchrl_env` holding
all of BenchMARL's environments, never one process per environment.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable
from pathlib import Path
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

try:
    import torch
    from benchmarl.environments import Task, TaskClass, task_config_registry
    from benchmarl.experiment import ExperimentConfig
    from benchmarl.utils import _read_yaml_config
    from hydra.core.config_store import ConfigStore
    from torchrl.data import Composite
    from torchrl.envs import EnvBase, ObservationNorm, RewardScaling, Transform
except ModuleNotFoundError as error:
    raise ImportError(
        f"zandrel.integrations.benchmarl needs BenchMARL ({error}); install the benchmarl "
        'extra: pip install "torch==2.13.*" "zandrel[benchmarl]"'
    ) from error

from zandrel.integrations.torchrl import GROUP, ZandrelTorchRLEnv, torchrl_env
from zandrel.observations import observation_bounds
from zandrel.options import (
    KEYWORDS,
    Check,
    Choice,
    ConfigError,
    Count,
    CountTuple,
    EnvConfig,
    Flag,
    Real,
)

ENVIRONMENT_NAME = "zandrel"
# Hydra's search path entry of the task configurations, conf/task/zandrel/*.yaml
CONFIG_SEARCH_PATH = "pkg://zandrel.integrations.benchmarl.conf"
TASK_CONFIG_DIRECTORY = Path(__file__).parent / "conf" / "task" / ENVIRONMENT_NAME
# experiment=zandrel_cpu: BenchMARL's experiment defaults with a few values fit for CPUs
CPU_EXPERIMENT_CONFIG = Path(__file__).parent / "conf" / "experiment" / "zandrel_cpu.yaml"


# fields every task's YAML sets, so that a configuration given whole (BenchMARL's
# `get_task(config)`) cannot fall back on another task's counts by leaving them out
REQUIRED_FIELDS = (
    "n_agents",
    "n_boulders",
    "n_landmarks",
    "max_cycles",
    "visit_all",
    "approach_shaping",
)
# the name under which Hydra knows the schema of the tasks' YAML (their defaults list)
SCHEMA_NAME = "zandrel_task_config"
# a position seen by a learner with normalise_observations is divided by half the side of
# the spawn square, so that start positions lie in [-1, 1]; velocities and flags already do
TASK_ONLY_FIELDS: tuple[tuple[str, type, Any, str], ...] = (
    (
        "state",
        bool,
        False,
        "a 'state' entry (the global state) for centralised critics",
    ),
    (
        "normalise_observations",
        bool,
        False,
        "positions divided by half the spawn square's side, so starts lie in [-1, 1]",
    ),
    ("reward_scale", float, 1.0, "factor on every reward the learner receives"),
)


def _hydra_type(check: Check) -> Any:
    """The field type OmegaConf checks a value of the option against."""
    if isinstance(check, Count):
        return Optional[int] if check.optional else int  # noqa: UP045 (OmegaConf reads typing)
    if isinstance(check, CountTuple):
        return list[int]
    return {Real: float, Flag: bool, Choice: str}[type(check)]


def _task_config_class() -> type:
    """Every environment option of :class:`zandrel.options.EnvConfig`, plus the task's own.

    Built from the one declaration, so a new environment option is a task option too: in
    the YAML, on the command line (``task.observation=relative``) and from Python.
    """
    required, optional = [], []
    for declared in dataclasses.fields(EnvConfig):
        check = declared.metadata["check"]
        kind = _hydra_type(check)
        if declared.name in REQUIRED_FIELDS:
            required.append((declared.name, kind))
            continue
        default = declared.default
        if isinstance(default, tuple):
            entry = dataclasses.field(default_factory=lambda value=default: list(value))
        else:
            entry = dataclasses.field(default=default)
        optional.append((declared.name, kind, entry))
    for name, kind, default, _ in TASK_ONLY_FIELDS:
        optional.append((name, kind, dataclasses.field(default=default)))
    ordered = sorted(required, key=lambda item: REQUIRED_FIELDS.index(item[0]))
    made = dataclasses.make_dataclass("TaskConfig", [*ordered, *optional])
    made.__module__ = __name__
    return made


TaskConfig = _task_config_class()
TASK_FIELDS = tuple(field.name for field in dataclasses.fields(TaskConfig))


def environment_keywords(config: dict[str, Any]) -> dict[str, Any]:
    """The environment keywords of a task's configuration (without state and normalisation)."""
    keywords = {key: value for key, value in config.items() if key in KEYWORDS}
    if "n_neighbours" in keywords:
        keywords["n_neighbours"] = tuple(keywords["n_neighbours"])
    return keywords


def observation_scale(config: dict[str, Any]) -> npt.NDArray[np.float32]:
    """The factor on each value of an observation row the task's learner sees.

    Ones without normalise_observations; with it, 2 / spawn_size on every position (the
    unbounded values of the row), 1 on velocities and flags.
    """
    env_config = EnvConfig(**environment_keywords(config))
    low, high = observation_bounds(env_config)
    scale = np.ones(env_config.observation_length, np.float32)
    if config.get("normalise_observations", False):
        scale[np.isinf(low) | np.isinf(high)] = 2.0 / env_config.spawn_size
    return scale


def task_transforms(config: dict[str, Any]) -> list[Transform]:
    """The TorchRL transforms a task applies to its environments: normalisation, scaling."""
    transforms: list[Transform] = []
    if config.get("normalise_observations", False):
        scale = torch.from_numpy(observation_scale(config))
        transforms.append(
            ObservationNorm(
                loc=torch.zeros_like(scale), scale=scale, in_keys=[(GROUP, "observation")]
            )
        )
    if config.get("reward_scale", 1.0) != 1.0:
        transforms.append(
            RewardScaling(loc=0.0, scale=float(config["reward_scale"]), in_keys=[(GROUP, "reward")])
        )
    return transforms


class ZandrelClass(TaskClass):
    """A Zandrel task: its configuration, and how BenchMARL builds and reads its environment."""

    def __init__(self, name: str, config: dict[str, Any] | None) -> None:
        try:
            checked = dataclasses.asdict(TaskConfig(**(config or {})))
        except TypeError as error:
            raise ValueError(
                f"Zandrel task {name.lower()!r}: {error}; a task configuration takes "
                f"{', '.join(TASK_FIELDS)}"
            ) from None
        try:
            EnvConfig(**environment_keywords(checked))
            Real(">= 0")("reward_scale", checked["reward_scale"])
        except ConfigError as error:
            raise ValueError(f"Zandrel task {name.lower()!r}: {error}") from None
        super().__init__(name, checked)

    def get_env_fun(
        self,
        num_envs: int,
        continuous_actions: bool,
        seed: int | None,
        device: Any,
    ) -> Callable[[], EnvBase]:
        if continuous_actions != self.supports_continuous_actions():
            wanted = "continuous" if continuous_actions else "discrete"
            raise ValueError(
                f"the algorithm needs {wanted} actions, but this Zandrel task has "
                f"action_type={self.config['action_type']!r}; set the task's action_type, or "
                "use a task of the other kind (push_1x1 or push_1x1_discrete, for example)"
            )
        config = environment_keywords(self.config)
        state = bool(self.config["state"])

        def make() -> EnvBase:
            env = torchrl_env(num_envs, device=device, dtype=torch.float32, state=state, **config)
            env.set_seed(seed)
            return env

        return make

    def get_env_transforms(self, env: EnvBase) -> list[Transform]:
        return task_transforms(self.config)

    def supports_continuous_actions(self) -> bool:
        return self.config["action_type"] == "continuous"

    def supports_discrete_actions(self) -> bool:
        return self.config["action_type"] == "discrete"

    def has_render(self, env: EnvBase) -> bool:
        return True

    def max_steps(self, env: EnvBase) -> int:
        return _zandrel_env(env).max_cycles

    def group_map(self, env: EnvBase) -> dict[str, list[str]]:
        return {GROUP: list(_zandrel_env(env).possible_agents)}

    # BenchMARL reads the specs of one environment of the batch
    def observation_spec(self, env: EnvBase) -> Composite:
        spec = env.full_observation_spec_unbatched.clone()
        if "state" in spec:
            del spec["state"]
        return spec

    def state_spec(self, env: EnvBase) -> Composite | None:
        spec = env.full_observation_spec_unbatched
        if "state" in spec:
            return Composite({"state": spec["state"].clone()})
        return None

    def info_spec(self, env: EnvBase) -> Composite | None:
        return None

    def action_spec(self, env: EnvBase) -> Composite:
        return env.full_action_spec_unbatched

    def action_mask_spec(self, env: EnvBase) -> Composite | None:
        return None

    @staticmethod
    def env_name() -> str:
        return ENVIRONMENT_NAME


class ZandrelTask(Task):
    """The Zandrel tasks; `get_task()` loads a task's configuration from its YAML."""

    PUSH_1X1 = None
    PUSH_2X2 = None
    PUSH_3X3 = None
    VISIT_ALL_2X2 = None
    PUSH_1X1_DISCRETE = None
    PUSH_2X2_DISCRETE = None
    PUSH_3X3_DISCRETE = None
    VISIT_ALL_2X2_DISCRETE = None

    @staticmethod
    def associated_class() -> type[ZandrelClass]:
        return ZandrelClass

    def get_from_yaml(self, path: str | None = None) -> TaskClass:
        """The task configured by `path`, by default the YAML shipped with Zandrel."""
        if path is None:
            path = str(TASK_CONFIG_DIRECTORY / f"{self.name.lower()}.yaml")
        return self.get_task(config=_read_yaml_config(path))


def cpu_experiment_config() -> ExperimentConfig:
    """BenchMARL's default experiment configuration with the values of experiment=zandrel_cpu."""
    config = ExperimentConfig.get_from_yaml()
    for key, value in _read_yaml_config(str(CPU_EXPERIMENT_CONFIG)).items():
        setattr(config, key, value)
    return config


def register() -> None:
    """Make the tasks known to BenchMARL's task registry as ``zandrel/<task>``, and their
    schema to Hydra, which then checks every option given in a YAML or on the command line."""
    for task in ZandrelTask:
        task_config_registry[f"{ENVIRONMENT_NAME}/{task.name.lower()}"] = task
    ConfigStore.instance().store(name=SCHEMA_NAME, group="task", node=TaskConfig)


def _zandrel_env(env: EnvBase) -> ZandrelTorchRLEnv:
    """The Zandrel environment under BenchMARL's transforms."""
    base = getattr(env, "base_env", env)
    if not isinstance(base, ZandrelTorchRLEnv):
        raise TypeError(f"expected an environment of a Zandrel task, got {type(base).__name__}")
    return base


register()
