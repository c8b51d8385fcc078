"""Outlines and polylines of random paths against digests recorded for a fixed seed.

The adaptive sampler decides every vertex from grid points: any change in how points are evaluated,
rounded or shared between the edges must leave every vertex where it was. Each digest covers the
outline, both edges, the spine, the centre line and the length of one random path, or the error
message of a path that cannot be built or sampled.
"""

import hashlib
import random
import warnings

import numpy as np
import pytest

from kelvara.extension import Path


def point(rng, reach):
    return (round(rng.uniform(-reach, reach), 3), round(rng.uniform(-reach, reach), 3))


def profile(rng, base):
    """A random width or offset specification of each form, around base."""
    kind = rng.randrange(5)
    if kind == 0:
        return None
    if kind == 1:
        return round(base * rng.uniform(0.6, 1.6), 3)
    if kind == 2:
        return (round(base * rng.uniform(0.6, 1.6), 3), rng.choice(["constant", "linear", "smooth"]))
    if kind == 3:
        return (round(base * rng.uniform(0.6, 1.6), 3), round(base * rng.uniform(0.6, 1.6), 3), "smooth")
    return (f"{base:.3f} + 0.2 * u^2", "0.4 * u")


def random_path(seed):
    """A path of one to six random sections of every kind, with random caps, profiles and joins."""
    rng = random.Random(seed)
    caps = rng.choice([0, 0.5, "round", (0.3, "round")])
    path = Path(point(rng, 50), round(rng.uniform(0.2, 2), 3),
                offset=rng.choice([0, 0, round(rng.uniform(-0.5, 0.5), 3)]), caps=caps)
    for _ in range(rng.randrange(1, 7)):
        width, offset = profile(rng, 1.0), rng.choice([None, None, profile(rng, 0.3)])
        kind = rng.randrange(7)
        if kind == 0:
            points = [point(rng, 20) for _ in range(rng.randrange(1, 4))]
            join = rng.choice([-1.0, 0.5, "round"])
            path.segment(points, width=width, offset=offset, join_limit=join, relative=True)
        elif kind == 1:
            path.turn(round(rng.uniform(-180, 180), 2), round(rng.uniform(2, 20), 3), width=width, offset=offset,
                      euler_fraction=rng.choice([None, 0.5]))
        elif kind == 2:
            start = round(rng.uniform(-180, 180), 1)
            end = start + round(rng.uniform(-200, 200), 1)
            circle, ellipse = round(rng.uniform(3, 15), 3), (round(rng.uniform(3, 15), 3), round(rng.uniform(3, 15), 3))
            path.arc(start, end, rng.choice([circle, ellipse]), rotation=round(rng.uniform(0, 90), 1), width=width,
                     offset=offset)
        elif kind == 3:
            path.bezier([point(rng, 20) for _ in range(rng.randrange(2, 5))], width=width, offset=offset, relative=True)
        elif kind == 4:
            path.s_bend((round(rng.uniform(10, 30), 3), round(rng.uniform(-10, 10), 3)), relative=True,
                        euler_fraction=rng.choice([None, 0.3]), width=width, offset=offset)
        elif kind == 5:
            a, b = round(rng.uniform(5, 15), 2), round(rng.uniform(-5, 5), 2)
            path.parametric((f"{a} * u", f"{b} * u^2"), (a, f"{2 * b} * u"), width=width, offset=offset)
        else:
            path.arc(0, 90, round(rng.uniform(3, 15), 3), euler_fraction=0.4, width=width, offset=offset)
    return path


def digest(seed):
    """Digest of everything the sampler gives for the seed's path, or of the error it raises."""
    h = hashlib.sha256()
    try:
        path = random_path(seed)
        rows_list = (path.to_polygon().vertices, path.left_vertices(), path.right_vertices(), path.spine(),
                     path.center())
    except RuntimeError as error:
        h.update(str(error).encode())
        return h.hexdigest()[:16]
    for rows in rows_list:
        h.update(np.ascontiguousarray(rows, dtype=float).tobytes())
        h.update(b"|")
    h.update(repr(path.length()).encode())
    return h.hexdigest()[:16]


RECORDED = [
    "7b055e2bcb8c6800", "ad632358441b659d", "9f3f48387d8712b3", "0429feb992a5aaa5", "77016efa1a83226a",
    "a41d58a9ed4f0678", "c0837c00eb7872cc", "ee25e6c38673529f", "fadb1fb7138147ed", "c4d054d5a46356c2",
    "b2d121b4896e5927", "26cbe9e0da838000", "531e7d47984e13c6", "ebfb70da7e724232", "7189b6d9aa420e52",
    "88298a263c14d5ca", "02bacd647f08628e", "e80a9d93676931ea", "2718dcdb2be7bff6", "cffaaac16025b336",
    "59114601519654ed", "c67586d0cb2f7050", "8045a5101be40cb1", "c9b8d64bfe768202", "9fa693572e74fc7d",
    "8e503ebeb05ba48d", "e405770cea44495b", "9b5282b8ee91f295", "2718dcdb2be7bff6", "e23bf4627683dfac",
    "b07091067aa3728a", "ae30e8adb5dcae8a", "04b977fe914ced58", "52975cd809df6ff9", "12464ece6a7d5b76",
    "2718dcdb2be7bff6", "e7e1a5b6db0d5220", "2dde980c61b202e2", "50301f3adaa31ce5", "56ed1ff857063df2",
    "a87daf53aa2c4a45", "d2e67a1554f0dba3", "2718dcdb2be7bff6", "793eb27372a5ad5e", "a93a7fbc70b98197",
    "3791698b82d5ab70", "db9ceffb24174368", "74f4b6f7a8a97c31", "85a08078d8cf3ab7", "b28cec753f36fb04",
    "aef546eb6344b705", "d1af546a2945c352", "566b799614a43079", "4f404bdb762f0226", "60a6b7d2b969f8e3",
    "ffecd9abf2c1b782", "2718dcdb2be7bff6", "eb2a18c704632219", "2de7de54b07a15bd", "caa34feef29b311a",
    "b723ff29d759327e", "ac934b39740f1f37", "99f49b3ebed60068", "2718dcdb2be7bff6", "2718dcdb2be7bff6",
    "2718dcdb2be7bff6", "4b8edd229dac88f8", "a6ac41a339fa1d66", "a5da10d780c2c408", "fff31e9db1e76248",
    "d2937cfb9da5bd53", "2718dcdb2be7bff6", "8de5e336eab89cf7", "0684d40db5806d2c", "2096be235d94b1a3",
    "53113ca18b826284", "372ee688d672e288", "2718dcdb2be7bff6", "855661e4cac524e2", "17fd4076472ddb97",
    "1d23cff62e7d6dde", "70cda015207c6ca0", "30c4e0f9a7bfb275", "24edbb6ef7c393fa", "40a300b8f168340e",
    "2718dcdb2be7bff6", "2718dcdb2be7bff6", "af4d420a6c87532d", "de5451f5fbac5684", "bc17240d1f3bc078",
    "b6ca659401ecdfab", "d3a7eb4b31208cb4", "10542e06ff5a0e81", "1cffe204662dc17e", "2c0948aff928edf2",
    "6cc6f11b9f8aa0c5", "441a4206af12c065", "2718dcdb2be7bff6", "2718dcdb2be7bff6", "4040cfcd85648bab",
    "f105e2658cb88bfa", "2acda633a50c385a", "2718dcdb2be7bff6", "b644e3572635d649", "aea9ca4ad96c70e6",
    "2c7625c3c4bda381", "901da07423cfd77b", "8e2c10b282f77cf4", "850e9016fd7415bf", "6a9132d982ab889f",
    "122a7af9b92d53e4", "93c49681ff424369", "2718dcdb2be7bff6", "2bd52a84f5a64654", "9676b590f66181d6",
    "3570440ebe770658", "9a6b57bd21355275", "a5d2f575c4f41fb6", "2390dfb7fbdc5a25", "a88175c9e8cf3409",
    "115ba8f61bbf7dd4", "291b423506270288", "2718dcdb2be7bff6", "b0d151480545e4aa", "c7e559785d067a77",
    "e7272d61d0c54bcd", "493aa7469a6e2d27", "c8756616bd589668", "e53cb816250a9154", "3cb34c377a1ab5cc",
    "2718dcdb2be7bff6", "6680d36a531dbc4a", "46b942b388661173", "2718dcdb2be7bff6", "4cb1315219c1caf7",
    "27740e501f516e73", "4cbd9fe5261c04cb", "7bf37ac41fb570c7", "af31cf97dcf6eac8", "36990f680f6e516e",
    "d63ca5a077746772", "2718dcdb2be7bff6", "b92c141c998898fa", "935bc2ee4095172d", "a2bbf91eef4e44fc",
    "2718dcdb2be7bff6", "be712996c0f4034f", "7d4b54248df6a196", "d4663555fbc2fb9d", "2718dcdb2be7bff6",
    "bc810affacb7c614", "24daa120163a017d", "9fa185f00e891c72", "8e010b4e918671f2", "10e4e4ee433dfb03",
    "d9214eb263b95643", "e9bf15cb93c1e869", "2123821a5908de9b", "76625477ceb48a4b", "8984273827411c95",
    "7f227f8216ca7450", "42d61b2adcb56388", "82044e2c6fdf8999", "1b4cd5d7c2d7b654", "37bd6ebecfebc186",
    "4872ab4a96adb820", "349014998ca812fd", "39be1caeff348da9", "8ab7dd86246f5757", "ce541ea0dab6e1e3",
    "2718dcdb2be7bff6", "2718dcdb2be7bff6", "b80231b5c8f131bf", "4422f5a428bcc690", "9700b88db4e0bf20",
    "2718dcdb2be7bff6", "b56a7670212e63da", "56eac1cf19b9a757", "426c58a3ac60732f", "2718dcdb2be7bff6",
    "d8698eb91cec0e3a", "141105dbe0555e1e", "4e8659e9cba4aa90", "2718dcdb2be7bff6", "fb11022d2fbd15f5",
    "084d32192b967de8", "2718dcdb2be7bff6", "b07f6efaa1b65a58", "69f8bb2bb20ae83b", "eee0a070eb9e1bef",
    "c5f1fec3709f2d67", "377b6b18e01f8055", "0f4c7095a6f1bb9f", "4162d313d6b4fc96", "b698a58f5ef7ed1b",
    "3ead4f566040dd60", "b2249712f2b027ec", "49fe55aa1ee91ded", "689dec0432d5da7f", "006551ac15d447d8",
    "a96bfe6f72b8527c", "2625a3e3b5997a40", "8c9a568b1cfcbaf2", "2380550485748633", "a6c072e9cc0e21dc",
    "a31b4f04cbc17604", "cbdbb90f1625582e", "ea57a62bb49bf035", "1b5bcd533ef09146", "ee1f3ab1a8b99fe2",
    "be85f6cce90e3f40", "2718dcdb2be7bff6", "93124124638bfbab", "5a65941f091f6684", "3275b927bf8e935e",
    "c8ded8b5fe91aaaf", "86ea5d74787d7eae", "342de65326cbcb9a", "4ea1a7006e196848", "a8ac5b401f4dd9b2",
    "f42a94d9949dd3a2", "8dec12f4d0d88079", "a68aebf7d2e6f27e", "a66a39ade8189eb6", "ca14eee0e6f677eb",
    "b3d3751ae80c70b4", "b2009b3f80bb9236", "2718dcdb2be7bff6", "2718dcdb2be7bff6", "2718dcdb2be7bff6",
    "45c7c1d8ff724662", "6f49bdcc27c9849d", "f04853f3f8e82f7f", "4fae0752cb7d9a79", "6f09bfd13414e20e",
    "c673e33dc2d70037", "3fea85558cb0d868", "1d071aebb23e63e2", "5f76f4ae57f792b9", "2e7065b21d37c9a2",
]


@pytest.mark.parametrize("first", range(0, len(RECORDED), 40))
def test_random_paths_keep_their_recorded_vertices(first):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        found = [digest(seed) for seed in range(first, first + 40)]
    assert found == RECORDED[first:first + 40]
