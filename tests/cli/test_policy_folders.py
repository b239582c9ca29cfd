"""Policy folders on the command line: played as data, their faults named in a usage error."""

import itertools
import json

import numpy as np
import pytest

import zandrel
import zandrel.__main__ as cli
from zandrel.policy_files import (
    MLPPolicy,
    Normalisation,
    read_policy_folder,
    write_policy_folder,
)
from zandrel.saved_policies import load_saved_policy

TASK = {"n_agents": 2, "n_boulders": 1, "n_landmarks": 1, "max_cycles": 25}


def random_network(length, outputs=2, output="clip", seed=0):
    rng = np.random.default_rng(seed)
    sizes = [length, 16, outputs]
    return MLPPolicy(
        weights=tuple(
            rng.normal(0, into**-0.5, (out, into)).astype(np.float32)
            for into, out in itertools.pairwise(sizes)
        ),
        biases=tuple(rng.normal(0, 0.1, out).astype(np.float32) for out in sizes[1:]),
        activations=("tanh", "identity"),
        output=output,
        normalisation=Normalisation(rng.normal(0, 5, length), rng.uniform(1, 30, length)),
        log_std=np.full(outputs, -0.5, np.float32),
    )


@pytest.fixture
def folder(tmp_path):
    task = {**TASK, "observation": "relative"}
    length = zandrel.parallel_env(**task).observation_space("particle_0").shape[0]
    evaluation = {"seeds": {"first": 500, "count": 3}}
    return write_policy_folder(
        tmp_path / "policy",
        random_network(length),
        algorithm="test",
        config=task,
        evaluation=evaluation,
    )


def run(arguments, capsys):
    cli.main([*arguments, "--json"])
    out, err = capsys.readouterr()
    return json.loads(out), err


def test_folder_plays_its_task_and_recorded_seeds_as_the_network_acts(folder, capsys):
    summary, err = run([f"--policy={folder}"], capsys)
    assert (summary["first_seed"], summary["episodes"]) == (500, 3)
    assert "playing seeds 500 to 502; the policy's evaluation recorded seeds 500 to 502" in err
    assert summary["config"]["observation"] == "relative"
    assert summary["config"]["n_agents"] == 2
    # the same play, step by step, through the network itself
    network = read_policy_folder(folder).policy
    env = zandrel.parallel_env(**TASK, observation="relative")
    returns = []
    for seed in (500, 501, 502):
        observations, _ = env.reset(seed=seed)
        total = 0.0
        while env.agents:
            rows = np.stack(list(observations.values())).astype(np.float32)
            actions = dict(zip(env.agents, network(rows).astype(np.float64), strict=True))
            observations, rewards, *_ = env.step(actions)
            total += rewards["particle_0"]
        returns.append(total)
    assert summary["mean_return"] == pytest.approx(np.mean(returns), rel=0, abs=1e-12)
    # given seeds and episodes replace the recorded ones
    summary, err = run([f"--policy={folder}", "--seed=7", "--episodes=1"], capsys)
    assert (summary["first_seed"], summary["episodes"]) == (7, 1)
    assert "playing seeds" not in err


def test_sampled_actions_repeat_under_a_seed_and_differ_from_the_likeliest(folder):
    env = zandrel.parallel_env(**TASK, observation="relative")
    observations, _ = env.reset(seed=3)

    def action(deterministic):
        policy = load_saved_policy(str(folder), deterministic=deterministic, seed=9)
        return policy(env, observations)["particle_0"]

    assert np.array_equal(action(False), action(False))
    assert not np.array_equal(action(False), action(True))


def test_discrete_network_takes_the_largest_output_and_samples_every_action():
    network = random_network(6, outputs=5, output="argmax", seed=4)
    rows = np.random.default_rng(5).normal(0, 5, (400, 6))
    scores = network._outputs(rows)
    assert np.array_equal(network(rows), scores.argmax(axis=1))
    sampled = network.sample(rows, np.random.default_rng(0))
    assert set(sampled.tolist()) == set(range(5))


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (
            ["--observation=global"],
            # the default: the policy's own mode replaces it
            None,
        ),
        (
            ["--observation=local"],
            "the policy was trained with observation='relative' and plays no other, got "
            "observation='local'",
        ),
    ],
)
def test_observation_mode_is_the_trained_one(folder, capsys, arguments, message):
    if message is None:
        summary, _ = run([f"--policy={folder}", "--episodes=1", *arguments], capsys)
        assert summary["config"]["observation"] == "relative"
        return
    with pytest.raises(SystemExit):
        cli.main([f"--policy={folder}", *arguments])
    assert message in capsys.readouterr().err


def corrupt(folder, file, change):
    path = folder / file
    if file == "policy.json":
        description = json.loads(path.read_text())
        change(description)
        path.write_text(json.dumps(description))
    else:
        change(path)


def keep_arrays(path, **changes):
    with np.load(path) as archive:
        arrays = {name: archive[name] for name in archive.files}
    arrays.update(changes)
    arrays = {name: value for name, value in arrays.items() if value is not None}
    np.savez(path, **arrays)


@pytest.mark.parametrize(
    ("file", "change", "message"),
    [
        ("policy.json", lambda d: d.update(config=[]), '"config" must be an object, got []'),
        (
            "policy.json",
            lambda d: d["config"].update(n_agents=0),
            '"config" is not a valid environment configuration: n_agents must be an integer '
            ">= 1, got 0",
        ),
        (
            "policy.json",
            lambda d: d["config"].update(n_particles=2),
            "\"config\" holds 'n_particles', which is no environment keyword",
        ),
        (
            "policy.json",
            lambda d: d.update(evaluation={"seeds": [1, 2]}),
            '"evaluation" must be null or an object whose "seeds"',
        ),
        ("policy.json", lambda d: d.update(version=9), 'expected "format": "zandrel-policy"'),
        (
            "policy.json",
            lambda d: d["network"].update(output="argmax"),
            '"network.output" of a continuous policy must be one of',
        ),
        ("weights.npz", lambda p: p.write_bytes(b"not a zip"), "cannot be read as NumPy arrays"),
        (
            "weights.npz",
            lambda p: keep_arrays(p, observation_mean=np.array([None, 1], dtype=object)),
            "cannot be read as NumPy arrays without pickle",
        ),
        (
            "weights.npz",
            lambda p: keep_arrays(p, **{"layer_1.weight": np.zeros((2, 15), np.float32)}),
            "layer_1 must be float32 arrays (out, in) and (out,) that follow the previous layer",
        ),
        (
            "weights.npz",
            lambda p: keep_arrays(p, **{"layer_1.bias": None}),
            "policy.json lists 2 layers, but layer_1.weight or layer_1.bias is missing",
        ),
        (
            "weights.npz",
            lambda p: keep_arrays(p, observation_var=np.full(13, np.nan)),
            "observation_mean and observation_var must be finite",
        ),
    ],
)
def test_corrupt_folders_are_usage_errors_naming_the_file(folder, capsys, file, change, message):
    corrupt(folder, file, change)
    with pytest.raises(SystemExit) as exited:
        cli.main([f"--policy={folder}"])
    assert exited.value.code == 2
    error = capsys.readouterr().err.strip().splitlines()[-1]
    assert error.startswith(f"zandrel: error: argument --policy: {folder / file}: ")
    assert message in error


def test_trust_flag_belongs_to_saved_policies(capsys):
    with pytest.raises(SystemExit):
        cli.main(["--policy=random", "--trust-policy-code"])
    assert capsys.readouterr().err.splitlines()[-1] == (
        "zandrel: error: argument --trust-policy-code: only saved policies take it; 'random' is "
        "a built-in policy"
    )


def test_a_task_refused_here_is_blamed_on_the_policy_not_on_the_options(tmp_path, capsys):
    task = {"n_agents": 40, "n_boulders": 1, "n_landmarks": 1}
    length = zandrel.parallel_env(**task).observation_space("particle_0").shape[0]
    folder = write_policy_folder(
        tmp_path, random_network(length), algorithm="test", config=task, evaluation=None
    )
    with pytest.raises(SystemExit):
        cli.main([f"--policy={folder}", "--max-observation-bytes=1000"])
    error = capsys.readouterr().err.strip().splitlines()[-1]
    assert error.startswith(
        "zandrel: error: argument --policy: the task it was trained on (n_agents=40): one "
        "step's observations would take"
    )


def test_discrete_folder_plays_the_largest_output_as_its_move(tmp_path, capsys):
    task = {**TASK, "action_type": "discrete"}
    length = zandrel.parallel_env(**task).observation_space("particle_0").shape[0]
    network = random_network(length, outputs=9, output="argmax")
    folder = write_policy_folder(tmp_path / "policy", network, algorithm="test", config=task)
    summary, _ = run([f"--policy={folder}", "--episodes=2", "--seed=5"], capsys)
    assert summary["config"]["action_type"] == "discrete"
    env = zandrel.parallel_env(**task)
    returns = []
    for seed in (5, 6):
        observations, _ = env.reset(seed=seed)
        total = 0.0
        while env.agents:
            moves = network(np.stack(list(observations.values())).astype(np.float32))
            observations, rewards, *_ = env.step(
                {agent: int(move) for agent, move in zip(env.agents, moves, strict=True)}
            )
            total += rewards["particle_0"]
        returns.append(total)
    assert summary["mean_return"] == pytest.approx(np.mean(returns), rel=0, abs=1e-12)


def test_continuous_policy_refuses_discrete_moves(folder, capsys):
    with pytest.raises(SystemExit):
        cli.main([f"--policy={folder}", "--action-type=discrete"])
    assert (
        "the policy was trained with action_type='continuous' and plays no other, got "
        "action_type='discrete'" in capsys.readouterr().err
    )
