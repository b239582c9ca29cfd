"""Trained policies as data: a folder of JSON and NumPy arrays, played with NumPy alone.

A policy folder holds two files and nothing that can run code when read:

- ``policy.json``: ``{"format": "zandrel-policy", "version": 1, "algorithm": "sb3-ppo",
  "config": {environment keywords}, "action_type": "continuous" | "discrete",
  "network": {"activations": ["tanh", "tanh", "identity"], "output": "clip" | "tanh" |
  "argmax"}, "observation_normalisation": null | {"clip": 10.0, "epsilon": 1e-08},
  "evaluation": null | {"seeds": {"first": 1000000, "count": 50}, ...}}``; other keys are
  kept as they are (a training's table, its settings);
- ``weights.npz``: float32 arrays ``layer_0.weight`` (out, in), ``layer_0.bias``,
  ``layer_1.weight``, ... and, with normalisation, float64 ``observation_mean`` and
  ``observation_var``; optionally float32 ``action_log_std`` (the spread of sampled
  continuous actions); read with ``np.load(..., allow_pickle=False)``.

Every agent's observation row goes through the same network (parameter sharing):
normalised as ``clip((x - mean) / sqrt(var + epsilon), -clip, clip)`` in float64 (as
Stable-Baselines3's ``VecNormalize`` does), then in float32 each layer ``x @ W.T + b``
followed by its activation, then the output transform: ``clip`` to [-1, 1], ``tanh``, or
``argmax`` (the index of the largest output, a discrete action).
"""

from __future__ import annotations

import json
import math
import numbers
import re
import zipfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from zandrel.options import KEYWORDS, EnvConfig

FORMAT = "zandrel-policy"
VERSION = 1
POLICY_FILE = "policy.json"
WEIGHTS_FILE = "weights.npz"
ACTIVATIONS = ("tanh", "relu", "identity")
OUTPUTS = ("clip", "tanh", "argmax")
ACTION_TYPES = ("continuous", "discrete")
# the output transform each kind of action allows
# keywords about the machine rather than the task
MACHINE_KEYWORDS = ("max_observation_bytes", "max_memory_bytes")
ACTION_OUTPUTS = {"continuous": ("clip", "tanh"), "discrete": ("argmax",)}


class PolicyFileError(ValueError):
    """A policy folder whose files are missing, malformed or inconsistent; names the file."""


@dataclass(frozen=True)
class Normalisation:
    """Observation statistics the network was trained with."""

    mean: npt.NDArray[np.float64]
    var: npt.NDArray[np.float64]
    clip: float = 10.0
    epsilon: float = 1e-8

    def __call__(self, observations: npt.NDArray[Any]) -> npt.NDArray[np.float32]:
        scaled = (observations - self.mean) / np.sqrt(self.var + self.epsilon)
        return np.clip(scaled, -self.clip, self.clip).astype(np.float32)


@dataclass(frozen=True)
class MLPPolicy:
    """A feed-forward network from one observation row to one agent's action."""

    weights: tuple[npt.NDArray[np.float32], ...]  # (out, in) per layer
    biases: tuple[npt.NDArray[np.float32], ...]
    activations: tuple[str, ...]  # one per layer, the last one's before the output
    output: str
    normalisation: Normalisation | None = None
    # a continuous policy's spread, for sampled actions: the log standard deviation of the
    # Gaussian around each output (SB3's log_std)
    log_std: npt.NDArray[np.float32] | None = None

    @property
    def observation_length(self) -> int:
        return int(self.weights[0].shape[1])

    @property
    def action_type(self) -> str:
        return "discrete" if self.output == "argmax" else "continuous"

    def __call__(self, observations: npt.NDArray[Any]) -> npt.NDArray[Any]:
        """Actions of the rows (n, L): (n, outputs) float32, or (n,) int64 for argmax."""
        return self._transformed(self._outputs(observations))

    def sample(self, observations: npt.NDArray[Any], rng: np.random.Generator) -> npt.NDArray[Any]:
        """Sampled actions: from the softmax of the outputs (argmax), or Gaussian noise of
        spread exp(log_std) around them before the output transform."""
        values = self._outputs(observations)
        if self.output == "argmax":
            shifted = np.exp(values - values.max(axis=-1, keepdims=True))
            chances = shifted / shifted.sum(axis=-1, keepdims=True)
            cumulative = np.cumsum(chances, axis=-1)
            draws = rng.random((len(values), 1))
            return np.minimum((cumulative < draws).sum(axis=-1), values.shape[-1] - 1)
        if self.log_std is None:
            raise ValueError("this policy holds no log_std, so it plays its most likely actions")
        noise = rng.standard_normal(values.shape).astype(np.float32)
        return self._transformed(values + np.exp(self.log_std) * noise)

    def _outputs(self, observations: npt.NDArray[Any]) -> npt.NDArray[np.float32]:
        rows = np.asarray(observations)
        if self.normalisation is not None:
            rows = self.normalisation(rows)
        values = rows.astype(np.float32)
        for weight, bias, activation in zip(
            self.weights, self.biases, self.activations, strict=True
        ):
            values = _activate(values @ weight.T + bias, activation)
        return values

    def _transformed(self, values: npt.NDArray[np.float32]) -> npt.NDArray[Any]:
        if self.output == "argmax":
            return np.argmax(values, axis=-1)
        if self.output == "tanh":
            return np.tanh(values)
        return np.clip(values, np.float32(-1), np.float32(1))


@dataclass(frozen=True)
class PolicyFolder:
    """A policy folder's network and what its JSON says about it."""

    policy: MLPPolicy
    algorithm: str
    config: dict[str, Any]  # environment keywords the policy was trained on
    evaluation: dict[str, Any] | None = None
    extra: dict[str, Any] = field(default_factory=dict)  # other keys of policy.json

    @property
    def evaluation_seeds(self) -> tuple[int, int] | None:
        """(first seed, episodes) of the evaluation recorded with the policy, if any."""
        seeds = (self.evaluation or {}).get("seeds")
        return None if seeds is None else (seeds["first"], seeds["count"])


def write_policy_folder(
    folder: str | Path,
    policy: MLPPolicy,
    *,
    algorithm: str,
    config: dict[str, Any],
    evaluation: dict[str, Any] | None = None,
    **extra: Any,
) -> Path:
    """Write `policy` with its task and evaluation as policy.json and weights.npz in `folder`.

    `config` holds the environment keywords the policy was trained on (tuples become
    lists); `evaluation`, if given, has ``"seeds": {"first": s, "count": n}``, the episodes
    its scores came from, and anything else worth keeping. Both are checked as reading
    checks them, so a folder this writes always reads back. Returns `folder`.
    """
    path = Path(folder)
    path.mkdir(parents=True, exist_ok=True)
    arrays: dict[str, npt.NDArray[Any]] = {}
    for index, (weight, bias) in enumerate(zip(policy.weights, policy.biases, strict=True)):
        arrays[f"layer_{index}.weight"] = np.asarray(weight, np.float32)
        arrays[f"layer_{index}.bias"] = np.asarray(bias, np.float32)
    normalisation = None
    if policy.normalisation is not None:
        arrays["observation_mean"] = np.asarray(policy.normalisation.mean, np.float64)
        arrays["observation_var"] = np.asarray(policy.normalisation.var, np.float64)
        normalisation = {"clip": policy.normalisation.clip, "epsilon": policy.normalisation.epsilon}
    if policy.log_std is not None:
        arrays["action_log_std"] = np.asarray(policy.log_std, np.float32)
    description = {
        "format": FORMAT,
        "version": VERSION,
        "algorithm": algorithm,
        "config": _json_config(config),
        "action_type": policy.action_type,
        "network": {"activations": list(policy.activations), "output": policy.output},
        "observation_normalisation": normalisation,
        "evaluation": evaluation,
        **extra,
    }
    text = json.dumps(description, indent=2, allow_nan=False) + "\n"
    _check_description(json.loads(text), path / POLICY_FILE)
    np.savez(path / WEIGHTS_FILE, **arrays)
    (path / POLICY_FILE).write_text(text)
    read_policy_folder(path)
    return path


def is_policy_folder(path: str | Path) -> bool:
    return (Path(path) / POLICY_FILE).is_file()


def trained_config(**config: Any) -> dict[str, Any]:
    """Every environment keyword of a training's task, resolved, for a policy's "config".

    The memory guards are left out: they protect the machine that plays, not the task.
    """
    resolved = EnvConfig(**config).keywords()
    return {key: value for key, value in resolved.items() if key not in MACHINE_KEYWORDS}


def read_policy_folder(folder: str | Path) -> PolicyFolder:
    """The policy in `folder`; PolicyFileError names the file and what is wrong in it."""
    path = Path(folder)
    description_path = path / POLICY_FILE
    try:
        description = json.loads(description_path.read_text())
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as error:
        raise PolicyFileError(f"{description_path} cannot be read as JSON: {error}") from None
    _check_description(description, description_path)
    known = {
        "format",
        "version",
        "algorithm",
        "config",
        "action_type",
        "network",
        "observation_normalisation",
        "evaluation",
    }
    arrays = _read_arrays(path / WEIGHTS_FILE)
    policy = _network(description, arrays, path / WEIGHTS_FILE)
    return PolicyFolder(
        policy=policy,
        algorithm=description["algorithm"],
        config=description["config"],
        evaluation=description["evaluation"],
        extra={key: value for key, value in description.items() if key not in known},
    )


def mlp_from_sb3(model: Any, normalizer: Any = None) -> MLPPolicy:
    """The actor of a Stable-Baselines3 PPO/A2C `model` ("MlpPolicy") as an MLPPolicy.

    Its deterministic action is the network's output, clipped to the action space
    [-1, 1] for a Box or the largest logit for a Discrete space, as `model.predict(...,
    deterministic=True)` gives it. `normalizer`, a `VecNormalize`, adds its observation
    statistics.
    """
    state = {key: value.detach().cpu().numpy() for key, value in model.policy.state_dict().items()}
    activation = type(model.policy.activation_fn()).__name__.lower()
    discrete = type(model.action_space).__name__ == "Discrete"
    policy = mlp_from_sb3_state(state, activation, discrete)
    if normalizer is None or not normalizer.norm_obs:
        return policy
    statistics = Normalisation(
        np.asarray(normalizer.obs_rms.mean, np.float64),
        np.asarray(normalizer.obs_rms.var, np.float64),
        float(normalizer.clip_obs),
        float(normalizer.epsilon),
    )
    return MLPPolicy(
        policy.weights, policy.biases, policy.activations, policy.output, statistics, policy.log_std
    )


def mlp_from_benchmarl(experiment: Any, group: str = "agents") -> MLPPolicy:
    """The actor of a BenchMARL experiment (MAPPO, IPPO, MASAC, ...) as an MLPPolicy.

    Its deterministic action: for a continuous TanhNormal policy on [-1, 1], the tanh of
    the location (the first half of the network's outputs); for an IndependentNormal one,
    the location clipped to [-1, 1]; for a discrete one, the largest logit or action value
    (MAPPO, IPPO, MASAC, QMIX, VDN, IQL). The actor must
    be BenchMARL's MLP with parameters shared by the agents and plain Linear layers.
    """
    model = experiment.model_config
    algorithm = experiment.algorithm_config
    if type(model).__name__ != "MlpConfig" or getattr(model, "norm_class", None) is not None:
        raise PolicyFileError(
            f"only BenchMARL's MlpConfig without normalisation layers is exported, got {model!r}"
        )
    activation = model.activation_class.__name__.lower()
    # the policy's one MLP: its layers' parameters end in mlp.params.<layer>.weight / .bias
    state = {
        ".".join(key.split(".")[-2:]): value.detach().cpu().numpy()
        for key, value in experiment.group_policies[group].state_dict().items()
        if re.search(r"(^|\.)mlp\.params\.\d+\.(weight|bias)$", key)
    }
    layers = sorted({int(key.split(".")[0]) for key in state})
    if not layers or any(state[f"{layer}.weight"].ndim != 2 for layer in layers):
        raise PolicyFileError(
            "the actor's parameters are not one MLP shared by the agents (share_policy_params), "
            f"got {sorted(state)}"
        )
    weights = [np.asarray(state[f"{layer}.weight"], np.float32) for layer in layers]
    biases = [np.asarray(state[f"{layer}.bias"], np.float32) for layer in layers]
    continuous = experiment.continuous_actions
    if continuous:
        # the location is the first half of the outputs, the scale the second
        half = weights[-1].shape[0] // 2
        weights[-1], biases[-1] = weights[-1][:half], biases[-1][:half]
    output = "argmax"
    if continuous:
        output = "tanh" if getattr(algorithm, "use_tanh_normal", False) else "clip"
    return MLPPolicy(
        weights=tuple(weights),
        biases=tuple(biases),
        activations=(activation,) * (len(layers) - 1) + ("identity",),
        output=output,
    )


def mlp_from_sb3_state(
    state: dict[str, npt.NDArray[Any]], activation: str, discrete: bool
) -> MLPPolicy:
    """The actor of an SB3 "MlpPolicy" state dict: `mlp_extractor.policy_net` + `action_net`."""
    if activation not in ACTIVATIONS:
        raise PolicyFileError(f"the activation {activation!r} is not one of {ACTIVATIONS}")
    hidden = sorted(
        int(key.split(".")[2])
        for key in state
        if key.startswith("mlp_extractor.policy_net.") and key.endswith(".weight")
    )
    names = [f"mlp_extractor.policy_net.{index}" for index in hidden] + ["action_net"]
    missing = [f"{name}.weight" for name in names if f"{name}.bias" not in state]
    if "action_net.weight" not in state or missing:
        raise PolicyFileError(
            "the model is not Stable-Baselines3's MlpPolicy actor (mlp_extractor.policy_net "
            f"layers and action_net), its weights are {sorted(state)}"
        )
    log_std = state.get("log_std")
    return MLPPolicy(
        weights=tuple(np.asarray(state[f"{name}.weight"], np.float32) for name in names),
        biases=tuple(np.asarray(state[f"{name}.bias"], np.float32) for name in names),
        activations=(activation,) * len(hidden) + ("identity",),
        output="argmax" if discrete else "clip",
        log_std=None if log_std is None else np.asarray(log_std, np.float32),
    )


def _activate(values: npt.NDArray[np.float32], activation: str) -> npt.NDArray[np.float32]:
    if activation == "tanh":
        return np.tanh(values)
    if activation == "relu":
        return np.maximum(values, np.float32(0))
    return values


def _json_config(config: dict[str, Any]) -> dict[str, Any]:
    return {
        key: list(value) if isinstance(value, tuple) else value for key, value in config.items()
    }


def _fault(path: Path, problem: str) -> PolicyFileError:
    return PolicyFileError(f"{path}: {problem}")


def _check_description(description: object, path: Path) -> None:
    if not isinstance(description, dict):
        raise _fault(path, f"expected a JSON object, got {type(description).__name__}")
    if description.get("format") != FORMAT or description.get("version") != VERSION:
        raise _fault(
            path,
            f'expected "format": "{FORMAT}" and "version": {VERSION}, got '
            f"{description.get('format')!r} and {description.get('version')!r}",
        )
    _expect(description, "algorithm", str, path)
    config = _expect(description, "config", dict, path)
    _check_config(config, path)
    action_type = description.get("action_type")
    if action_type not in ACTION_TYPES:
        raise _fault(path, f'"action_type" must be one of {ACTION_TYPES}, got {action_type!r}')
    if config.get("action_type", action_type) != action_type:
        raise _fault(
            path,
            f'"action_type" is {action_type!r}, but the config says {config["action_type"]!r}',
        )
    network = _expect(description, "network", dict, path)
    activations = network.get("activations")
    if (
        not isinstance(activations, list)
        or not activations
        or any(item not in ACTIVATIONS for item in activations)
    ):
        raise _fault(
            path,
            f'"network.activations" must be a non-empty list of {ACTIVATIONS}, got {activations!r}',
        )
    output = network.get("output")
    if output not in ACTION_OUTPUTS[action_type]:
        raise _fault(
            path,
            f'"network.output" of a {action_type} policy must be one of '
            f"{ACTION_OUTPUTS[action_type]}, got {output!r}",
        )
    normalisation = description.get("observation_normalisation")
    if normalisation is not None:
        for key in ("clip", "epsilon"):
            value = normalisation.get(key) if isinstance(normalisation, dict) else None
            if not _positive_number(value):
                raise _fault(
                    path,
                    f'"observation_normalisation" must be null or hold a number > 0 as "{key}", '
                    f"got {normalisation!r}",
                )
    _check_evaluation(description.get("evaluation"), path)


def _expect(description: dict[str, Any], key: str, kind: type, path: Path) -> Any:
    value = description.get(key)
    if not isinstance(value, kind):
        expected = {str: "a string", dict: "an object"}[kind]
        raise _fault(path, f'"{key}" must be {expected}, got {value!r}')
    return value


def _check_config(config: dict[str, Any], path: Path) -> None:
    unknown = sorted(config.keys() - set(KEYWORDS))
    if unknown:
        raise _fault(
            path,
            f'"config" holds {unknown[0]!r}, which is no environment keyword; expected some of '
            f"{', '.join(KEYWORDS)}",
        )
    try:
        EnvConfig(**config)
    except (TypeError, ValueError) as error:
        raise _fault(path, f'"config" is not a valid environment configuration: {error}') from None


def _check_evaluation(evaluation: object, path: Path) -> None:
    if evaluation is None:
        return
    seeds = evaluation.get("seeds") if isinstance(evaluation, dict) else None
    if seeds is None and isinstance(evaluation, dict):
        return
    if not (
        isinstance(seeds, dict)
        and _integer(seeds.get("first"), 0)
        and _integer(seeds.get("count"), 1)
    ):
        raise _fault(
            path,
            '"evaluation" must be null or an object whose "seeds", if given, is '
            '{"first": integer >= 0, "count": integer >= 1}, got ' + repr(evaluation),
        )


def _integer(value: object, minimum: int) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= minimum


def _positive_number(value: object) -> bool:
    return (
        isinstance(value, numbers.Real)
        and not isinstance(value, bool)
        and math.isfinite(value)
        and value > 0
    )


def _read_arrays(path: Path) -> dict[str, npt.NDArray[Any]]:
    try:
        with np.load(path, allow_pickle=False) as archive:
            return {name: archive[name] for name in archive.files}
    except FileNotFoundError:
        raise _fault(path, "missing; a policy folder holds policy.json and weights.npz") from None
    except (OSError, ValueError, zipfile.BadZipFile, EOFError) as error:
        raise _fault(path, f"cannot be read as NumPy arrays without pickle: {error}") from None


def _network(
    description: dict[str, Any], arrays: dict[str, npt.NDArray[Any]], path: Path
) -> MLPPolicy:
    network = description["network"]
    activations = tuple(network["activations"])
    weights, biases = [], []
    for index in range(len(activations)):
        weight = arrays.get(f"layer_{index}.weight")
        bias = arrays.get(f"layer_{index}.bias")
        if weight is None or bias is None:
            raise _fault(
                path,
                f"policy.json lists {len(activations)} layers, but layer_{index}.weight or "
                f"layer_{index}.bias is missing; the arrays are {sorted(arrays)}",
            )
        inputs = weights[-1].shape[0] if weights else None
        if (
            weight.dtype != np.float32
            or bias.dtype != np.float32
            or weight.ndim != 2
            or bias.shape != (weight.shape[0],)
            or (inputs is not None and weight.shape[1] != inputs)
        ):
            raise _fault(
                path,
                f"layer_{index} must be float32 arrays (out, in) and (out,) that follow the "
                f"previous layer, got {weight.dtype} {weight.shape} and {bias.dtype} {bias.shape}",
            )
        weights.append(weight)
        biases.append(bias)
    config = EnvConfig(**description["config"])
    length = weights[0].shape[1]
    if length != config.observation_length:
        raise _fault(
            path,
            f"the network reads observations of length {length}, but its config's have "
            f"length {config.observation_length}",
        )
    normalisation = _normalisation(description, arrays, length, path)
    log_std = arrays.get("action_log_std")
    outputs = weights[-1].shape[0]
    if log_std is not None and (log_std.dtype != np.float32 or log_std.shape != (outputs,)):
        raise _fault(
            path,
            f"action_log_std must be a float32 array of shape ({outputs},), got "
            f"{log_std.dtype} {log_std.shape}",
        )
    return MLPPolicy(
        tuple(weights), tuple(biases), activations, network["output"], normalisation, log_std
    )


def _normalisation(
    description: dict[str, Any], arrays: dict[str, npt.NDArray[Any]], length: int, path: Path
) -> Normalisation | None:
    settings = description["observation_normalisation"]
    if settings is None:
        return None
    mean, var = arrays.get("observation_mean"), arrays.get("observation_var")
    for name, values in (("observation_mean", mean), ("observation_var", var)):
        if values is None or values.shape != (length,) or values.dtype.kind != "f":
            shown = "missing" if values is None else f"{values.dtype} {values.shape}"
            raise _fault(path, f"{name} must be a float array of shape ({length},), got {shown}")
    assert mean is not None
    assert var is not None
    if not (np.isfinite(mean).all() and np.isfinite(var).all() and (var >= 0).all()):
        raise _fault(path, "observation_mean and observation_var must be finite, the var >= 0")
    return Normalisation(
        mean.astype(np.float64),
        var.astype(np.float64),
        float(settings["clip"]),
        float(settings["epsilon"]),
    )
