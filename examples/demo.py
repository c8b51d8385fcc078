"""A short tour of what kelvara does today; writes demo_output/configuration.txt."""

import pathlib
import warnings

import kelvara

out = pathlib.Path("demo_output")
out.mkdir(exist_ok=True)

print(f"kelvara {kelvara.__version__}")

# Global configuration: lengths in user units, stored on the database grid.
kelvara.config.grid = 0.005
kelvara.config.tolerance = 0.002
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    kelvara.config.grid = 0.00001  # below the minimal grid: reset with a warning
    technology = kelvara.config.default_technology  # created on first use, with a warning
for warning in caught:
    print(f"warning: {warning.message}")
kelvara.config.grid = 0.001
kelvara.config.default_kwargs["Path"] = {"radius": 5.0}

# Properties: typed values attached to any object.
technology.properties["foundry"] = "example fab"
technology.properties.add_gds_property(1, "die A")
print(repr(technology.properties))
print(f"technology {technology} has id {technology._id}")

text = str(kelvara.config)
print(text)
(out / "configuration.txt").write_text(text + "\n")
print(f"wrote {out / 'configuration.txt'}")
