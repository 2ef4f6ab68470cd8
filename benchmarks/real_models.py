"""Predictions of real scikit-learn models on a real, time-ordered data set.

The data are Seattle's daily weather from 2012 to 2015, as shipped by the
`vega_datasets` package (nothing is downloaded). Each day asks: will it rain
tomorrow? Five models of different kinds are trained on the first half of the
days, their trust comes from their MCC on the next fifth, and their class-1
probabilities on the remaining days, in date order, form the stream. Weak,
differently calibrated models that disagree on many days are what a deployed
ensemble sees, unlike the synthetic workloads.
"""

from dataclasses import dataclass
from importlib import resources

import numpy as np

TRAIN_SHARE = 0.5
VALIDATION_SHARE = 0.2
LAGS = 3  # days of past weather each sample sees, beside today's


@dataclass
class RealStream:
    names: list        # the models, in registration order
    predictions: np.ndarray  # (models, days) float32 class-1 probabilities, in date order
    labels: np.ndarray       # (days,) bool: it rained the next day
    mcc: np.ndarray          # (models,) validation MCC, negative ones as 0


def weather_samples():
    """Features of each day and whether it rained the day after, in date order."""
    path = resources.files("vega_datasets") / "_data" / "seattle-weather.csv"
    with resources.as_file(path) as csv:
        table = np.genfromtxt(csv, delimiter=",", names=True, dtype=None, encoding="utf-8")
    day_of_year = np.array([int(d[5:7]) * 31 + int(d[8:10]) for d in table["date"]]) / 372.0
    weather = np.column_stack([table["precipitation"], table["temp_max"], table["temp_min"],
                               table["wind"]]).astype(np.float64)
    rained = table["precipitation"] > 0
    # Today's weather, the previous days', and the season.
    columns = [weather[LAGS - k:len(weather) - 1 - k] for k in range(LAGS + 1)]
    season = day_of_year[LAGS:-1]
    features = np.column_stack(columns + [np.sin(2 * np.pi * season), np.cos(2 * np.pi * season)])
    return features, rained[LAGS + 1:]


def models():
    from sklearn.ensemble import HistGradientBoostingClassifier, RandomForestClassifier
    from sklearn.linear_model import LogisticRegression
    from sklearn.naive_bayes import GaussianNB
    from sklearn.neighbors import KNeighborsClassifier
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    return {
        "logistic": make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000)),
        "forest": RandomForestClassifier(n_estimators=100, min_samples_leaf=5, random_state=0),
        "naive_bayes": GaussianNB(),
        "neighbours": make_pipeline(StandardScaler(), KNeighborsClassifier(n_neighbors=15)),
        "boosting": HistGradientBoostingClassifier(max_iter=100, random_state=0),
    }


def rain_stream():
    """Train, score and run the five models; the stream of the held-out days."""
    from sklearn.metrics import matthews_corrcoef

    features, rained = weather_samples()
    train = int(TRAIN_SHARE * len(rained))
    stream = train + int(VALIDATION_SHARE * len(rained))
    names, predictions, mcc = [], [], []
    for name, model in models().items():
        model.fit(features[:train], rained[:train])
        validation = model.predict_proba(features[train:stream])[:, 1] >= 0.5
        names.append(name)
        mcc.append(max(0.0, matthews_corrcoef(rained[train:stream], validation)))
        predictions.append(model.predict_proba(features[stream:])[:, 1])
    return RealStream(names, np.array(predictions, dtype=np.float32), rained[stream:],
                      np.array(mcc))
