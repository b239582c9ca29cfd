"""Trained policies loaded from disk, played like the built-in ones.

A policy file is as trusted as a script: a pickle runs whatever code it names when it is
read. So nothing here unpickles or imports anything from a policy's files unless the
caller passes ``trust_code=True`` (``--trust-policy-code`` on the command line). Read
safely, always:

- a policy folder (``policy.json`` and ``weights.npz``, see :mod:`zandrel.policy_files`),
  which ``examples/train_ppo.py`` writes, and ``examples/benchmarl_baselines.py`` into each
  experiment folder (``policy/``): JSON and NumPy arrays, played with NumPy;
- a Stable-Baselines3 ``model.zip``: its JSON entries are read as JSON, every pickled
  entry among them is left unread, and the actor's weights come from ``policy.pth`` through
  ``torch.load(weights_only=True)``;
- a BenchMARL checkpoint (``checkpoint_*.pt``): ``torch.load(weights_only=True)``.

Needing trust: the ``vecnormalize.pkl`` statistics beside an SB3 ``model.zip`` and the
``config.pkl`` of a BenchMARL experiment, both pickles.
"""

from __future__ import annotations

import abc
import dataclasses
import io
import json
import pickle
import re
import tempfile
import zipfile
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from zandrel.options import KEYWORDS, EnvConfig
from zandrel.policies import PRETRAINED_DIRECTORY, PRETRAINED_PREFIX, Actions, pretrained
from zandrel.policy_files import (
    MLPPolicy,
    Normalisation,
    PolicyFileError,
    is_policy_folder,
    mlp_from_sb3_state,
    read_policy_folder,
)
from zandrel.zandrel_env import ZandrelEnv

# keywords that define the task a policy learned; approach_shaping is a learning aid and
# the memory guards protect the machine, so those stay as the command line sets them
TASK_KEYWORDS = (
    "n_agents",
    "n_boulders",
    "n_landmarks",
    "n_physics_steps",
    "sparse_rewards",
    "visit_all",
    "sparse_weight",
    "max_cycles",
    "spawn_size",
    "observation",
    "n_neighbours",
    "action_type",
)
# keywords that decide what the network reads and writes: a policy plays no other value
FIXED_KEYWORDS = ("observation", "n_neighbours", "action_type")
EXPECTED = (
    "expected heuristic, random, pretrained:NAME, a policy folder (policy.json and "
    "weights.npz, as "
    "examples/train_ppo.py writes it), a Stable-Baselines3 model.zip with its "
    "vecnormalize.pkl, or a BenchMARL checkpoint (a checkpoint_*.pt file, or the experiment "
    "folder holding config.pkl and checkpoints/)"
)
# the folder of a BenchMARL experiment that holds its exported policy
EXPORTED_FOLDER = "policy"
TRUST_HINT = "pass --trust-policy-code only if you trust this file as you would a script you run"


class SavedPolicyError(ValueError):
    """A path that holds no policy this module can play, or a policy that cannot load."""


class SavedPolicy(abc.ABC):
    """A trained policy and the task it was trained on (None when the files do not say)."""

    task: dict[str, Any] | None = None
    observation_length: int
    # (first seed, episodes) of the evaluation recorded with the policy
    evaluation_seeds: tuple[int, int] | None = None
    uses_torch = False

    def reset(self) -> None:  # noqa: B027 (memoryless policies have nothing to forget)
        """Nothing to forget between episodes."""

    def __call__(
        self, env: ZandrelEnv, observations: Mapping[str, npt.NDArray[np.float64]] | None = None
    ) -> Actions:
        """Every live agent's action for `observations`, the env's last reset or step.

        Without them the observations are built from the global state, which only the
        "global" mode observes.
        """
        if observations is None:
            if env.config.observation != "global":
                raise ValueError(
                    "a saved policy needs the observations of the last reset or step with "
                    f"observation={env.config.observation!r}"
                )
            rows = agent_observations(env.state(), env.n_agents)
        else:
            rows = np.stack([observations[agent] for agent in env.possible_agents])
        actions = self.act(rows.astype(np.float32), env)
        if actions.ndim == 1:
            # one move index per agent
            return {agent: int(actions[index]) for index, agent in enumerate(env.possible_agents)}
        return {agent: actions[index] for index, agent in enumerate(env.possible_agents)}

    @abc.abstractmethod
    def act(self, observations: npt.NDArray[np.float32], env: ZandrelEnv) -> npt.NDArray[Any]:
        """Actions (one row per agent) for the observations (n_agents, L) of one environment."""

    def check(self, env: ZandrelEnv) -> None:
        """Refuse an environment whose observations the policy was not trained on."""
        for keyword in FIXED_KEYWORDS:
            trained = (self.task or {}).get(keyword)
            if trained is None or not hasattr(env.config, keyword):
                continue
            played = getattr(env.config, keyword)
            if _comparable(trained) != _comparable(played):
                raise SavedPolicyError(
                    f"the policy was trained with {keyword}={_comparable(trained)!r} and plays "
                    f"no other, got {keyword}={_comparable(played)!r}; leave the option out"
                )
        length = env.observation_space(env.possible_agents[0]).shape[0]
        if length != self.observation_length:
            raise SavedPolicyError(
                f"the policy reads observations of length {self.observation_length}, but "
                f"this environment's have length {length}; choose the counts it was trained "
                "with (--n-agents, --n-boulders, --n-landmarks, --visit-all)"
            )


class NetworkPolicy(SavedPolicy):
    """A NumPy network: a policy folder, or SB3's actor read from its archive."""

    def __init__(
        self,
        network: MLPPolicy,
        task: dict[str, Any] | None,
        *,
        deterministic: bool,
        seed: int,
        evaluation_seeds: tuple[int, int] | None = None,
    ) -> None:
        self.network = network
        # the network's own kind of action, whatever the task's keywords say
        self.task = {**(task or {}), "action_type": network.action_type}
        self.observation_length = network.observation_length
        self.evaluation_seeds = evaluation_seeds
        if not deterministic and network.output != "argmax" and network.log_std is None:
            raise SavedPolicyError(
                "the policy holds no action_log_std, the spread of its sampled actions, so it "
                "plays only its most likely actions; leave out --stochastic"
            )
        self._rng = None if deterministic else np.random.default_rng(seed)

    def act(self, observations: npt.NDArray[np.float32], env: ZandrelEnv) -> npt.NDArray[Any]:
        if self._rng is None:
            actions = self.network(observations)
        else:
            actions = self.network.sample(observations, self._rng)
        return actions if self.network.output == "argmax" else actions.astype(np.float64)


class BenchMARLPolicy(SavedPolicy):
    """The policy of a BenchMARL experiment, restored from its checkpoint."""

    uses_torch = True

    def __init__(self, checkpoint: Path, *, deterministic: bool, seed: int) -> None:
        try:
            import torch
            from torchrl.envs.utils import ExplorationType

            from zandrel.integrations.benchmarl import GROUP, observation_scale
        except ImportError as error:
            raise SavedPolicyError(
                f"{checkpoint} is a BenchMARL checkpoint, which needs the benchmarl extra "
                f'({error}): pip install "zandrel[benchmarl]"'
            ) from None
        self._torch = torch
        self._group = GROUP
        self._exploration = (
            ExplorationType.DETERMINISTIC if deterministic else ExplorationType.RANDOM
        )
        # the restored experiment writes its configuration into a folder of its own
        with tempfile.TemporaryDirectory(prefix="zandrel-policy-") as scratch:
            experiment = _restore_experiment(checkpoint, Path(scratch))
            self.policy = experiment.policy
            # the task configuration also holds BenchMARL's own keys, such as state
            task = {key: value for key, value in experiment.task.config.items() if key in KEYWORDS}
            # the task's normalisation, which its environments applied as a transform
            self._scale = torch.from_numpy(observation_scale(experiment.task.config))
            self.task = _checked_task(task, _config_file(checkpoint))
            spec = experiment.test_env.full_observation_spec_unbatched
            self.observation_length = int(spec[GROUP, "observation"].shape[-1])
            self._with_state = "state" in spec
            experiment.close()
        # sampled actions come from torch's generator
        torch.manual_seed(seed)

    def act(self, observations: npt.NDArray[np.float32], env: ZandrelEnv) -> npt.NDArray[Any]:
        from tensordict import TensorDict
        from torchrl.envs.utils import set_exploration_type

        torch = self._torch
        raw = torch.from_numpy(observations).unsqueeze(0)
        rows = raw * self._scale
        entries: dict[str, Any] = {
            self._group: TensorDict({"observation": rows}, batch_size=rows.shape[:2])
        }
        if self._with_state:
            state = env.state().astype(observations.dtype)
            entries["state"] = torch.from_numpy(state).unsqueeze(0)
        with torch.no_grad(), set_exploration_type(self._exploration):
            result = self.policy(TensorDict(entries, batch_size=(1,)))
        return result[self._group, "action"][0].double().numpy()


def pretrained_policy(name: str, *, deterministic: bool = True, seed: int = 0) -> NetworkPolicy:
    """The shipped policy `name` (see :func:`zandrel.policies.pretrained`)."""
    if name not in pretrained():
        shipped = ", ".join(pretrained()) or "none"
        raise SavedPolicyError(
            f"no pretrained policy {name!r}; the pretrained policies are: {shipped}"
        )
    return _folder_policy(PRETRAINED_DIRECTORY / name, deterministic=deterministic, seed=seed)


def _folder_policy(path: Path, *, deterministic: bool, seed: int) -> NetworkPolicy:
    folder = read_policy_folder(path)
    return NetworkPolicy(
        folder.policy,
        folder.config,
        deterministic=deterministic,
        seed=seed,
        evaluation_seeds=folder.evaluation_seeds,
    )


def is_saved_policy(name: str) -> bool:
    """Whether `--policy NAME` names a file or folder rather than a built-in policy."""
    return name not in ("heuristic", "random")


def load_saved_policy(
    text: str, *, deterministic: bool, seed: int, trust_code: bool = False
) -> SavedPolicy:
    """The policy saved at `text`; SavedPolicyError explains a path that holds none.

    `trust_code=True` allows reading the pickles some policies keep beside their weights
    (SB3's vecnormalize.pkl, BenchMARL's config.pkl), which run any code they name.
    """
    if text.startswith(PRETRAINED_PREFIX):
        return pretrained_policy(
            text.removeprefix(PRETRAINED_PREFIX), deterministic=deterministic, seed=seed
        )
    path = Path(text)
    if not path.exists():
        raise SavedPolicyError(f"{text!r} does not exist; {EXPECTED}")
    if path.is_dir() and is_policy_folder(path / EXPORTED_FOLDER):
        # a BenchMARL experiment whose final policy examples/benchmarl_baselines.py exported
        path = path / EXPORTED_FOLDER
    try:
        if path.is_dir() and is_policy_folder(path):
            return _folder_policy(path, deterministic=deterministic, seed=seed)
        if path.is_dir() and (path / "model.zip").is_file():
            return _sb3_policy(path, deterministic=deterministic, seed=seed, trust_code=trust_code)
    except PolicyFileError as error:
        raise SavedPolicyError(str(error)) from None
    checkpoint = _benchmarl_checkpoint(path)
    if checkpoint is None:
        raise SavedPolicyError(f"{text!r} holds no saved policy; {EXPECTED}")
    _check_checkpoint(checkpoint)
    if not trust_code:
        raise SavedPolicyError(
            f"{_config_file(checkpoint)} is a pickle, which runs any code it names when read, "
            "and BenchMARL restores its experiment from it; the experiment's policy/ folder, "
            "which examples/benchmarl_baselines.py exports, plays without it; "
            f"{TRUST_HINT}"
        )
    return BenchMARLPolicy(checkpoint, deterministic=deterministic, seed=seed)


def task_config(
    policy: SavedPolicy, config: dict[str, Any], defaults: dict[str, Any]
) -> dict[str, Any]:
    """`config` with the policy's task in every keyword the command line left at its default."""
    if policy.task is None:
        return config
    merged = dict(config)
    for keyword in TASK_KEYWORDS:
        if keyword in policy.task and keyword in config and config[keyword] == defaults[keyword]:
            merged[keyword] = _comparable(policy.task[keyword])
    return merged


def agent_observations(state: npt.NDArray[np.float64], n_agents: int) -> npt.NDArray[np.float64]:
    """Every agent's "global" observation (n_agents, L) from the global state.

    Agent a sees the global state with its own four values first and particle 0's four
    values in the slot its own would otherwise take.
    """
    observations = np.tile(state, (n_agents, 1))
    for agent in range(1, n_agents):
        own = slice(4 * agent, 4 * agent + 4)
        observations[agent, 0:4] = state[own]
        observations[agent, own] = state[0:4]
    return observations


def _comparable(value: object) -> object:
    """JSON gives lists where the configuration holds tuples."""
    return tuple(value) if isinstance(value, list) else value


def _sb3_policy(folder: Path, *, deterministic: bool, seed: int, trust_code: bool) -> SavedPolicy:
    statistics_path = folder / "vecnormalize.pkl"
    if not statistics_path.is_file():
        raise SavedPolicyError(
            f"{str(folder)!r} holds model.zip but not vecnormalize.pkl, the observation "
            "statistics the model was trained with; copy both files from the training run's "
            "folder"
        )
    network = _sb3_actor(folder / "model.zip")
    task, evaluation_seeds = _train_ppo_record(folder / "evaluation.json")
    if not trust_code:
        raise SavedPolicyError(
            f"{statistics_path} is a pickle, which runs any code it names when read; "
            "examples/train_ppo.py now writes the statistics as data (policy.json and "
            f"weights.npz), which play without it; {TRUST_HINT}"
        )
    normalizer = _unpickled(statistics_path)
    try:
        statistics = Normalisation(
            np.asarray(normalizer.obs_rms.mean, np.float64),
            np.asarray(normalizer.obs_rms.var, np.float64),
            float(normalizer.clip_obs),
            float(normalizer.epsilon),
        )
    except (AttributeError, TypeError, ValueError) as error:
        raise SavedPolicyError(
            f"{statistics_path} holds no VecNormalize statistics: {error}"
        ) from None
    network = dataclasses.replace(network, normalisation=statistics)
    return NetworkPolicy(
        network,
        task,
        deterministic=deterministic,
        seed=seed,
        evaluation_seeds=evaluation_seeds,
    )


def _sb3_actor(path: Path) -> MLPPolicy:
    """The actor of an SB3 archive, read without unpickling any of its entries."""
    try:
        with zipfile.ZipFile(path) as archive:
            data = json.loads(archive.read("data"))
            weights = archive.read("policy.pth")
    except (zipfile.BadZipFile, OSError) as error:
        raise SavedPolicyError(f"{path} is not a readable zip archive: {error}") from None
    except KeyError as error:
        raise SavedPolicyError(f"{path} is no Stable-Baselines3 model: {error.args[0]}") from None
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise SavedPolicyError(f"{path}: its data entry is not JSON: {error}") from None
    if not isinstance(data, dict):
        raise SavedPolicyError(f"{path}: its data entry is not a JSON object")
    kwargs = data.get("policy_kwargs", {})
    if not isinstance(kwargs, dict) or ":serialized:" in kwargs or "activation_fn" in kwargs:
        raise SavedPolicyError(
            f"{path}: its policy_kwargs are pickled (a custom activation or network), which "
            "is never unpickled here; only MlpPolicy archives with the default tanh activation "
            "are read"
        )
    state = _torch_weights(io.BytesIO(weights), f"{path} (policy.pth)")
    arrays = {key: value.detach().numpy() for key, value in state.items()}
    try:
        network = mlp_from_sb3_state(arrays, "tanh", discrete="log_std" not in arrays)
    except PolicyFileError as error:
        raise SavedPolicyError(f"{path}: {error}") from None
    return network


def _torch_weights(source: Any, name: str) -> dict[str, Any]:
    """Tensors read by torch's safe loader, which refuses every other object."""
    try:
        import torch
    except ModuleNotFoundError as error:
        raise SavedPolicyError(
            f'{name} holds torch weights, which need torch ({error}): pip install "torch==2.13.*"'
        ) from None
    try:
        loaded = torch.load(source, map_location="cpu", weights_only=True)
    except pickle.UnpicklingError as error:
        first_line = str(error).strip().splitlines()[0]
        raise SavedPolicyError(
            f"{name} holds objects other than tensors, which could run code when read, so it "
            f"is not loaded ({first_line})"
        ) from None
    except (RuntimeError, OSError, EOFError, ValueError) as error:
        raise SavedPolicyError(f"{name} cannot be read as torch weights: {error}") from None
    if not isinstance(loaded, Mapping):
        raise SavedPolicyError(f"{name} holds no state dict, got {type(loaded).__name__}")
    return dict(loaded)


def _check_checkpoint(checkpoint: Path) -> None:
    """A BenchMARL checkpoint that torch's safe loader reads; refused otherwise."""
    _torch_weights(checkpoint, str(checkpoint))


def _unpickled(path: Path) -> Any:
    """The object a trusted pickle holds; its faults name the file."""
    try:
        with open(path, "rb") as file:
            return pickle.load(file)
    except Exception as error:  # any exception can come out of a pickle
        raise SavedPolicyError(
            f"{path} cannot be unpickled: {type(error).__name__}: {error}"
        ) from None


def _benchmarl_checkpoint(path: Path) -> Path | None:
    """The checkpoint file `path` names: itself, or an experiment folder's latest one."""
    if path.is_file():
        return path if path.suffix == ".pt" and _config_file(path).is_file() else None
    if not (path / "config.pkl").is_file():
        return None
    checkpoints = list(path.glob("checkpoints/checkpoint_*.pt"))
    if not checkpoints:
        return None
    return max(checkpoints, key=_checkpoint_frames)


def _config_file(checkpoint: Path) -> Path:
    """BenchMARL keeps an experiment's configuration two levels above its checkpoints."""
    return checkpoint.resolve().parent.parent / "config.pkl"


def _checkpoint_frames(path: Path) -> int:
    match = re.fullmatch(r"checkpoint_(\d+)\.pt", path.name)
    return int(match.group(1)) if match else -1


def _restore_experiment(checkpoint: Path, scratch: Path) -> Any:
    """The experiment of `checkpoint`, restored without writing into its folder."""
    from benchmarl.experiment import Experiment

    config_path = _config_file(checkpoint)
    try:
        with open(config_path, "rb") as file:
            # the callbacks, pickled last, are left unread: they may live in the training script
            task, task_config, algorithm, model, seed, config, critic_model = (
                pickle.load(file) for _ in range(7)
            )
    except Exception as error:  # any exception can come out of a pickle
        raise SavedPolicyError(
            f"{config_path} cannot be unpickled: {type(error).__name__}: {error}"
        ) from None
    # keys an older zandrel did not record (action_type) take the task's YAML defaults
    task.config = {**_task_defaults(task.name), **task_config}
    config.restore_file = str(checkpoint)
    # the restored experiment only plays: no logs, evaluations or checkpoints of its own
    config.save_folder = str(scratch)
    config.loggers = []
    config.create_json = False
    config.evaluation = False
    config.render = False
    config.checkpoint_interval = 0
    config.checkpoint_at_end = False
    config.sampling_device = config.train_device = config.buffer_device = "cpu"
    config.restore_map_location = "cpu"
    return Experiment(
        task=task,
        algorithm_config=algorithm,
        model_config=model,
        critic_model_config=critic_model,
        seed=seed,
        config=config,
        callbacks=[],
    )


def _task_defaults(name: str) -> dict[str, Any]:
    from zandrel.integrations.benchmarl import ZandrelTask

    member = ZandrelTask.__members__.get(name)
    return {} if member is None else dict(member.get_task().config)


def _train_ppo_record(path: Path) -> tuple[dict[str, Any] | None, tuple[int, int] | None]:
    """The task and evaluation seeds in the evaluation.json an older examples/train_ppo.py
    wrote beside model.zip."""
    if not path.is_file():
        return None, None
    try:
        record = json.loads(path.read_text())
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as error:
        raise SavedPolicyError(f"{path} cannot be read as JSON: {error}") from None
    config = record.get("config", {}) if isinstance(record, dict) else None
    task = config.get("task") if isinstance(config, dict) else None
    if not isinstance(task, dict):
        raise SavedPolicyError(
            f'{path}: expected an object with "config": {{"task": {{environment keywords}}}}, '
            f"got {record!r:.200}"
        )
    first, count = config.get("eval_seed"), config.get("eval_episodes")
    valid = all(isinstance(value, int) and value >= 0 for value in (first, count))
    seeds = (first, count) if valid and count else None
    return _checked_task(task, path), seeds


def _checked_task(task: dict[str, Any], path: Path) -> dict[str, Any]:
    """The task a policy file records, refused as a fault of that file when invalid."""
    unknown = sorted(task.keys() - set(KEYWORDS))
    if unknown:
        raise SavedPolicyError(
            f"{path}: its task holds {unknown[0]!r}, which is no environment keyword"
        )
    try:
        EnvConfig(**task)
    except (TypeError, ValueError) as error:
        raise SavedPolicyError(f"{path}: its task is not a valid configuration: {error}") from None
    return task
