"""BenchMARL tasks, the baseline grid on a tiny budget, and saved policies on the command line."""

import json
import pickle
import warnings

import numpy as np
import pytest

import zandrel
from zandrel.__main__ import main

# torch, TorchRL and BenchMARL load inside the tests (see test_sb3.py)
pytestmark = pytest.mark.torch

# a tiny grid: two batches of 500 frames per run, a few optimiser steps per batch
TINY_GRID = [
    "--frames=push_1x1=1000",
    "--algorithms",
    "mappo",
    "masac",
    "--tasks=push_1x1",
    "--seeds=0",
    "--eval-episodes=3",
    "--eval-every=500",
    "--set=on_policy_collected_frames_per_batch=500",
    "--set=off_policy_collected_frames_per_batch=500",
    "--set=on_policy_n_envs_per_worker=10",
    "--set=off_policy_n_envs_per_worker=10",
    "--set=on_policy_n_minibatch_iters=1",
    "--set=off_policy_n_optimizer_steps=2",
    "--set=off_policy_init_random_frames=0",
]


def _example(name):
    import importlib.util
    import sys
    from pathlib import Path

    path = Path(__file__).resolve().parents[2] / "examples" / f"{name}.py"
    module_spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(module_spec)
    sys.modules[name] = module
    module_spec.loader.exec_module(module)
    del sys.modules[name]
    return module


@pytest.fixture(scope="module")
def grid(tmp_path_factory):
    """The baseline script's output folder after the tiny grid (MAPPO on- and MASAC off-policy)."""
    output = tmp_path_factory.mktemp("grid")
    _run_grid([*TINY_GRID, f"--output-dir={output}"])
    return output


def _experiment_folder(grid, run):
    """The BenchMARL experiment folder of one finished run of the grid."""
    from pathlib import Path

    checkpoint = json.loads((grid / "results" / f"{run}.json").read_text())["checkpoint"]
    return grid / Path(checkpoint).parents[1]


def _run_grid(arguments):
    with warnings.catch_warnings():
        # batches of 50 steps end no 350-step episode, which BenchMARL points out
        warnings.filterwarnings("ignore", "No episode terminated", UserWarning)
        _example("benchmarl_baselines").main(arguments)


def test_tiny_grid_scores_each_run_along_the_way_beside_the_scripted_policies(grid, capsys):
    runs = {path.name: json.loads(path.read_text()) for path in (grid / "results").glob("*")}
    assert sorted(runs) == ["mappo__push_1x1__0.json", "masac__push_1x1__0.json"]
    for run in runs.values():
        assert [point["frames"] for point in run["curve"]] == [0, 500, 1000]
        assert run["frames"] == 1000
    # the grid's heuristic plays the evaluation seeds exactly as the command line does
    main(["--policy=heuristic", "--episodes=3", "--seed=1000000", "--json", *PUSH_1X1])
    summary = json.loads(capsys.readouterr().out)
    heuristic = json.loads((grid / "scripted" / "push_1x1_1000000_3.json").read_text())
    assert (heuristic["heuristic"]["successes"], heuristic["heuristic"]["mean_return"]) == (
        summary["successes"],
        summary["mean_return"],
    )
    table = (grid / "baselines.md").read_text()
    assert "| push_1x1 | MAPPO | 1,000 | 1 |" in table
    assert (grid / "baselines.png").stat().st_size > 0
    # marl-eval's layout: one value per evaluation episode, the frames as step_count
    seed_0 = json.loads((grid / "marl_eval.json").read_text())["zandrel"]["push_1x1"]["mappo"]
    steps = seed_0["seed_0"]
    assert [steps[f"step_{index}"]["step_count"] for index in range(3)] == [0, 500, 1000]
    assert len(steps["absolute_metrics"]["return"]) == 3
    mean = np.mean(steps["step_2"]["return"])
    assert mean == pytest.approx(runs["mappo__push_1x1__0.json"]["final"]["mean_return"])


def test_a_second_grid_call_trains_only_what_is_missing(grid, capsys):
    before = {path: path.stat().st_mtime_ns for path in (grid / "results").glob("*")}
    # a second seed for MAPPO alone: the finished runs are kept, one more is trained
    _run_grid([*TINY_GRID, "--algorithms=mappo", "--seeds", "0", "1", f"--output-dir={grid}"])
    after = {path: path.stat().st_mtime_ns for path in (grid / "results").glob("*")}
    assert {path: after[path] for path in before} == before
    assert sorted(path.name for path in after) == [
        "mappo__push_1x1__0.json",
        "mappo__push_1x1__1.json",
        "masac__push_1x1__0.json",
    ]
    printed = capsys.readouterr().out
    assert "| push_1x1 | MAPPO | 1,000 | 2 |" in printed
    # the new run's scores, as its log's progress lines
    assert "mappo/push_1x1/1: 500 frames: success " in printed
    assert "mappo/push_1x1/0: " not in printed


def test_algorithm_settings_reach_the_runs_and_a_failed_run_keeps_its_scores(tmp_path, monkeypatch):
    from zandrel.integrations.benchmarl import runs

    arguments = [*TINY_GRID, "--algorithms=mappo", f"--output-dir={tmp_path}"]
    _run_grid([*arguments, "--algorithm-set=use_tanh_normal=false"])
    policy = json.loads(
        (_experiment_folder(tmp_path, "mappo__push_1x1__0") / "policy" / "policy.json").read_text()
    )
    # a plain normal distribution: the location clipped, not squashed by tanh
    assert policy["network"]["output"] == "clip"
    with pytest.raises(SystemExit, match="MappoConfig has no field 'use_tanh'"):
        _run_grid([*arguments, "--seeds=1", "--algorithm-set=use_tanh=false"])

    def diverge(experiment):
        raise FloatingPointError("the policy diverged")

    monkeypatch.setattr(runs.Experiment, "run", diverge)
    _run_grid([*arguments, "--seeds=2"])
    failure = json.loads((tmp_path / "failed" / "mappo__push_1x1__2.json").read_text())
    assert [point["frames"] for point in failure["curve"]] == [0]
    assert "the policy diverged" in failure["error"]
    assert not (tmp_path / "results" / "mappo__push_1x1__2.json").exists()


PUSH_1X1_TASK = {
    "n_agents": 1,
    "n_boulders": 1,
    "n_landmarks": 1,
    "max_cycles": 350,
    "visit_all": False,
    "approach_shaping": 0.5,
}
PUSH_1X1 = ["--n-agents=1", "--n-boulders=1", "--n-landmarks=1", "--max-cycles=350"]


def test_tasks_load_from_their_yaml_and_from_hydra():
    from benchmarl.hydra_config import load_task_config_from_hydra
    from hydra import compose, initialize_config_module

    from zandrel.integrations.benchmarl import ZandrelTask

    assert ZandrelTask.PUSH_3X3.get_task().config["n_boulders"] == 3
    with initialize_config_module("benchmarl.conf", version_base=None):
        config = compose("config", overrides=["algorithm=mappo", "task=zandrel/visit_all_2x2"])
    with pytest.warns(UserWarning, match="TaskConfig python dataclass not found"):
        task = load_task_config_from_hydra(config.task, "zandrel/visit_all_2x2")
    assert (task.config["visit_all"], task.config["max_cycles"]) == (True, 700)


@pytest.mark.parametrize(
    ("config", "problem"),
    [
        ({**PUSH_1X1_TASK, "n_particles": 3}, "got an unexpected keyword argument 'n_particles'"),
        ({"approach_shaping": 0.0}, "missing 5 required positional arguments"),
    ],
)
def test_task_configuration_names_what_is_wrong(config, problem):
    from zandrel.integrations.benchmarl import ZandrelTask

    with pytest.raises(ValueError, match=r"^Zandrel task 'push_1x1': ") as raised:
        ZandrelTask.PUSH_1X1.get_task(config)
    assert problem in str(raised.value)
    assert str(raised.value).endswith(
        "a task configuration takes n_agents, n_boulders, n_landmarks, max_cycles, visit_all, "
        "approach_shaping, n_physics_steps, sparse_rewards, sparse_weight, spawn_size, "
        "max_observation_bytes, max_memory_bytes, observation, n_neighbours, action_type, "
        "state, normalise_observations, reward_scale"
    )


# a valid value other than the default for every field of a task configuration
CHANGED_TASK_VALUES = {
    "n_agents": 2,
    "n_boulders": 2,
    "n_landmarks": 3,
    "max_cycles": 40,
    "visit_all": True,
    "approach_shaping": 0.25,
    "n_physics_steps": 3,
    "sparse_rewards": True,
    "sparse_weight": 2.0,
    "spawn_size": 32.0,
    "max_observation_bytes": 10**6,
    "max_memory_bytes": 10**9,
    "observation": "local",
    "n_neighbours": (1, 2, 3),
    "action_type": "discrete",
    "state": True,
    "normalise_observations": True,
    "reward_scale": 0.5,
}


def test_every_environment_option_reaches_the_task_from_the_command_line():
    from benchmarl.hydra_config import load_task_config_from_hydra
    from hydra import compose, initialize_config_module

    from zandrel.integrations.benchmarl import TASK_FIELDS
    from zandrel.options import KEYWORDS

    assert set(CHANGED_TASK_VALUES) == set(TASK_FIELDS) >= set(KEYWORDS)
    overrides = [
        f"task.{key}={list(value) if isinstance(value, tuple) else value}"
        for key, value in CHANGED_TASK_VALUES.items()
    ]
    with initialize_config_module("benchmarl.conf", version_base=None):
        config = compose(
            "config", overrides=["algorithm=mappo", "task=zandrel/push_1x1", *overrides]
        )
    with pytest.warns(UserWarning, match="TaskConfig python dataclass not found"):
        task = load_task_config_from_hydra(config.task, "zandrel/push_1x1")
    env = task.get_env_fun(2, False, 0, "cpu")()
    built = env.vector_env.config.keywords()
    assert {key: built[key] for key in KEYWORDS} == {
        key: CHANGED_TASK_VALUES[key] for key in KEYWORDS
    }
    assert "state" in env.observation_spec
    # Hydra checks each value against its field's type before the environment does
    with (
        initialize_config_module("benchmarl.conf", version_base=None),
        pytest.raises(Exception, match="spawn_size"),
    ):
        compose(
            "config", overrides=["algorithm=mappo", "task=zandrel/push_1x1", "task.spawn_size=wide"]
        )


@pytest.mark.parametrize("observation", ["global", "relative", "local"])
def test_normalisation_scales_positions_only_and_the_reward_by_its_factor(observation):
    import torch
    from torchrl.envs import TransformedEnv

    from zandrel.integrations.benchmarl import ZandrelTask

    config = {**PUSH_1X1_TASK, "observation": observation, "spawn_size": 20.0}
    raw_task = ZandrelTask.PUSH_1X1.get_task(config)
    task = ZandrelTask.PUSH_1X1.get_task(
        {**config, "normalise_observations": True, "reward_scale": 4.0}
    )
    raw = raw_task.get_env_fun(4, True, 3, "cpu")()
    env = task.get_env_fun(4, True, 3, "cpu")()
    normalised = TransformedEnv(env, task.get_env_transforms(env)[0])
    for transform in task.get_env_transforms(env)[1:]:
        normalised.append_transform(transform)
    actions = torch.rand(4, 1, 2) * 2 - 1
    seen = normalised.rollout(3, lambda td: td.set(("agents", "action"), actions))
    plain = raw.rollout(3, lambda td: td.set(("agents", "action"), actions))
    ratio = seen["agents", "observation"] / plain["agents", "observation"]
    low, high = observation_bounds_of(config)
    unbounded = np.isinf(low) | np.isinf(high)
    finite = torch.isfinite(ratio)  # 0 / 0 where a value is zero
    expected = torch.from_numpy(np.where(unbounded, 0.1, 1.0)).float().expand_as(ratio)
    assert torch.allclose(ratio[finite], expected[finite])
    assert torch.equal(seen["next", "agents", "reward"], 4.0 * plain["next", "agents", "reward"])


def observation_bounds_of(config):
    from zandrel.observations import observation_bounds
    from zandrel.options import EnvConfig

    keywords = {key: value for key, value in config.items() if key != "state"}
    return observation_bounds(EnvConfig(**keywords))


def test_benchmarl_runs_with_the_cpu_experiment_configuration(tmp_path):
    from benchmarl.hydra_config import load_experiment_from_hydra
    from hydra import compose, initialize_config_module

    overrides = [
        "algorithm=mappo",
        "task=zandrel/push_1x1",
        "experiment=zandrel_cpu",
        "experiment.max_n_frames=600",
        "experiment.on_policy_collected_frames_per_batch=300",
        "experiment.on_policy_minibatch_size=100",
        "experiment.evaluation=false",
        "experiment.loggers=[]",
        "experiment.create_json=false",
        f"experiment.save_folder={tmp_path}",
        "task.normalise_observations=true",
    ]
    with initialize_config_module("benchmarl.conf", version_base=None):
        config = compose("config", overrides=overrides)
    assert (config.experiment.lr, config.experiment.on_policy_n_minibatch_iters) == (3e-4, 4)
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "No episode terminated", UserWarning)
        warnings.filterwarnings("ignore", "TaskConfig python dataclass", UserWarning)
        experiment = load_experiment_from_hydra(config, task_name="zandrel/push_1x1")
        experiment.run()
    assert experiment.total_frames == 600
    assert experiment.n_iters_performed == 2


def test_experiments_export_their_policy_as_data_acting_as_the_checkpoint(grid, capsys):
    from zandrel.saved_policies import load_saved_policy

    folder = _experiment_folder(grid, "mappo__push_1x1__0")
    # the experiment folder plays its exported policy, no pickle read
    main([f"--policy={folder}", "--json"])
    summary = json.loads(capsys.readouterr().out)
    assert summary["config"]["n_agents"] == 1  # the task of the experiment, not the default
    # the seeds and episodes the grid scored it on
    assert (summary["first_seed"], summary["episodes"]) == (1_000_000, 3)
    final = json.loads((grid / "results" / "mappo__push_1x1__0.json").read_text())["final"]
    assert summary["successes"] == final["successes"]
    assert summary["mean_return"] == pytest.approx(final["mean_return"], rel=1e-6)
    env = zandrel.parallel_env(**PUSH_1X1_TASK)
    checkpoint = next(folder.glob("checkpoints/*.pt"))
    for seed in range(5):
        env.reset(seed=seed)
        exported = load_saved_policy(str(folder), deterministic=True, seed=0)(env)
        restored = load_saved_policy(str(checkpoint), deterministic=True, seed=0, trust_code=True)
        np.testing.assert_allclose(
            exported["particle_0"], restored(env)["particle_0"], rtol=1e-5, atol=1e-6
        )


def test_checkpoints_need_trust_and_play_on_one_torch_thread(grid, capsys):
    import torch

    checkpoint = next(_experiment_folder(grid, "mappo__push_1x1__0").glob("checkpoints/*.pt"))
    with pytest.raises(SystemExit):
        main([f"--policy={checkpoint}", "--episodes=1"])
    error = capsys.readouterr().err.splitlines()[-1]
    assert f"{checkpoint.parent.parent / 'config.pkl'} is a pickle, which runs any code" in error
    assert "pass --trust-policy-code only if you trust this file" in error
    threads = torch.get_num_threads()
    try:
        for flags, expected in (([], 1), (["--torch-threads=2"], 2)):
            main([f"--policy={checkpoint}", "--episodes=1", "--trust-policy-code", *flags])
            assert torch.get_num_threads() == expected
    finally:
        torch.set_num_threads(threads)


def test_saved_policies_sample_only_when_asked_and_repeatably_under_a_seed(grid):
    from zandrel.saved_policies import load_saved_policy

    folder = _experiment_folder(grid, "masac__push_1x1__0")
    checkpoint = next(folder.glob("checkpoints/*.pt"))
    env = zandrel.parallel_env(n_agents=1, n_boulders=1, n_landmarks=1)
    env.reset(seed=3)
    actions = [
        load_saved_policy(str(checkpoint), deterministic=deterministic, seed=7, trust_code=True)(
            env
        )["particle_0"]
        for deterministic in (True, True, False, False)
    ]
    assert np.array_equal(actions[0], actions[1])
    assert np.array_equal(actions[2], actions[3])
    assert not np.array_equal(actions[0], actions[2])


@pytest.fixture(scope="module")
def sb3_folder(tmp_path_factory):
    """An untrained PPO model and its normalisation statistics, as examples/train_ppo.py saves."""
    from stable_baselines3 import PPO
    from stable_baselines3.common.vec_env import VecNormalize

    from zandrel.integrations.sb3 import sb3_vec_env

    env = VecNormalize(sb3_vec_env(2, dtype=np.float32, n_agents=3, n_boulders=1, n_landmarks=1))
    env.reset()
    for _ in range(20):
        env.step(np.random.default_rng(0).uniform(-1, 1, (6, 2)))
    folder = tmp_path_factory.mktemp("ppo")
    PPO("MlpPolicy", env, n_steps=8, batch_size=8, seed=0).save(folder / "model.zip")
    env.save(folder / "vecnormalize.pkl")
    return folder


def test_cli_plays_an_sb3_model_with_its_normalisation(sb3_folder, capsys):
    from stable_baselines3 import PPO

    task = {"n_agents": 3, "n_boulders": 1, "n_landmarks": 1, "max_cycles": 30}
    main(
        [
            f"--policy={sb3_folder}",
            "--trust-policy-code",
            "--episodes=1",
            "--seed=4",
            "--json",
            "--n-agents=3",
            "--n-boulders=1",
            "--n-landmarks=1",
            "--max-cycles=30",
        ]
    )
    summary = json.loads(capsys.readouterr().out)
    model = PPO.load(sb3_folder / "model.zip", device="cpu")
    with open(sb3_folder / "vecnormalize.pkl", "rb") as file:
        normalizer = pickle.load(file)
    env = zandrel.parallel_env(**task)
    observations, _ = env.reset(seed=4)
    episode_return = 0.0
    while env.agents:
        rows = np.stack(list(observations.values())).astype(np.float32)
        actions, _ = model.predict(normalizer.normalize_obs(rows), deterministic=True)
        observations, rewards, _, _, _ = env.step(dict(zip(env.agents, actions, strict=True)))
        episode_return += rewards["particle_0"]
    # NumPy's float32 products round apart from torch's in the last bits only
    assert summary["mean_return"] == pytest.approx(episode_return, rel=1e-6)


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda tmp: tmp / "missing", "'{tmp}/missing' does not exist; expected heuristic"),
        (lambda tmp: tmp, "'{tmp}' holds no saved policy; expected heuristic"),
        (
            lambda tmp: (tmp / "model.zip").write_bytes(b"x") and tmp,
            "'{tmp}' holds model.zip but not vecnormalize.pkl",
        ),
        (
            lambda tmp: (tmp / "checkpoint_5.pt").write_bytes(b"x") and tmp / "checkpoint_5.pt",
            "'{tmp}/checkpoint_5.pt' holds no saved policy; expected heuristic",
        ),
    ],
)
def test_cli_refuses_paths_without_a_policy(tmp_path, make, message, capsys):
    path = make(tmp_path)
    with pytest.raises(SystemExit) as exited:
        main([f"--policy={path}", "--episodes=1"])
    assert exited.value.code == 2
    error = capsys.readouterr().err.splitlines()[-1]
    assert error.startswith("zandrel: error: argument --policy: " + message.format(tmp=tmp_path))


def test_cli_refuses_stochastic_built_in_policies(capsys):
    with pytest.raises(SystemExit):
        main(["--policy=random", "--stochastic"])
    assert capsys.readouterr().err.splitlines()[-1] == (
        "zandrel: error: argument --stochastic: only saved policies take it; 'random' is a "
        "built-in policy"
    )


@pytest.mark.parametrize("algorithm", ["QmixConfig", "MappoConfig"])
def test_value_based_and_discrete_policy_algorithms_run_on_a_discrete_task(algorithm, tmp_path):
    import benchmarl.algorithms
    from benchmarl.experiment import Experiment, ExperimentConfig
    from benchmarl.models import MlpConfig

    from zandrel.integrations.benchmarl import ZandrelTask

    config = ExperimentConfig.get_from_yaml()
    config.sampling_device = config.train_device = config.buffer_device = "cpu"
    config.max_n_frames = 400
    config.on_policy_collected_frames_per_batch = 200
    config.off_policy_collected_frames_per_batch = 200
    config.on_policy_n_envs_per_worker = config.off_policy_n_envs_per_worker = 4
    config.on_policy_n_minibatch_iters = 1
    config.off_policy_n_optimizer_steps = 2
    config.off_policy_init_random_frames = 0
    config.evaluation = config.render = config.create_json = config.checkpoint_at_end = False
    config.loggers = []
    config.save_folder = str(tmp_path)
    experiment = Experiment(
        task=ZandrelTask.PUSH_1X1_DISCRETE.get_task(),
        algorithm_config=getattr(benchmarl.algorithms, algorithm).get_from_yaml(),
        model_config=MlpConfig.get_from_yaml(),
        critic_model_config=MlpConfig.get_from_yaml(),
        seed=0,
        config=config,
    )
    assert not experiment.continuous_actions
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "No episode terminated", UserWarning)
        experiment.run()
    assert experiment.total_frames == 400
    # the exported network takes the moves the policy takes deterministically
    import torch
    from tensordict import TensorDict
    from torchrl.envs.utils import ExplorationType, set_exploration_type

    from zandrel.policy_files import mlp_from_benchmarl

    rows = np.random.default_rng(0).normal(0, 10, (200, 1, 9)).astype(np.float32)
    group = TensorDict({"observation": torch.from_numpy(rows)}, batch_size=(200, 1))
    with torch.no_grad(), set_exploration_type(ExplorationType.DETERMINISTIC):
        moves = experiment.policy(TensorDict({"agents": group}, batch_size=(200,)))
    expected = moves["agents", "action"][:, 0].numpy()
    assert np.array_equal(mlp_from_benchmarl(experiment)(rows[:, 0]), expected)


def test_continuous_algorithms_are_refused_a_discrete_task_by_name():
    from zandrel.integrations.benchmarl import ZandrelTask

    task = ZandrelTask.PUSH_1X1_DISCRETE.get_task()
    with pytest.raises(ValueError, match="needs continuous actions, but this Zandrel task has "):
        task.get_env_fun(2, continuous_actions=True, seed=0, device="cpu")
    with pytest.raises(ValueError, match="action_type must be 'continuous' or 'discrete', got 'x'"):
        ZandrelTask.PUSH_1X1.get_task({**PUSH_1X1_TASK, "action_type": "x"})


def test_grid_refuses_value_based_algorithms_on_continuous_tasks(import_example, capsys):
    grid = import_example("benchmarl_baselines")
    with pytest.raises(SystemExit):
        grid.main(["--algorithms", "mappo", "qmix", "vdn", "--tasks", "push_1x1", "push_2x2"])
    assert capsys.readouterr().err.endswith(
        "error: argument --algorithms: qmix, vdn run on discrete tasks only, got push_1x1, "
        "push_2x2; use push_1x1_discrete, push_2x2_discrete instead\n"
    )


@pytest.mark.parametrize("normalised", [False, True])
def test_an_exported_policy_reads_observations_as_its_task_normalised_them(
    grid, normalised, tmp_path
):
    import torch
    from tensordict import TensorDict
    from torchrl.envs.utils import ExplorationType, set_exploration_type

    from zandrel.integrations.benchmarl import observation_scale
    from zandrel.integrations.benchmarl.export import exported_policy
    from zandrel.saved_policies import _restore_experiment

    checkpoint = next(_experiment_folder(grid, "mappo__push_1x1__0").glob("checkpoints/*.pt"))
    experiment = _restore_experiment(checkpoint, tmp_path)
    # the same network, read as if its task had normalised the observations
    experiment.task.config["normalise_observations"] = normalised
    network = exported_policy(experiment)
    rows = np.random.default_rng(1).uniform(-15, 15, (20, 1, 9)).astype(np.float32)
    seen = torch.from_numpy(rows * observation_scale(experiment.task.config))
    group = TensorDict({"observation": seen}, batch_size=(20, 1))
    with torch.no_grad(), set_exploration_type(ExplorationType.DETERMINISTIC):
        actions = experiment.policy(TensorDict({"agents": group}, batch_size=(20,)))
    experiment.close()
    assert np.allclose(network(rows[:, 0]), actions["agents", "action"][:, 0].numpy(), atol=1e-6)
