"""A short tour of the opinion algebra."""

import qelt_cpp as q

model = q.Opinion(0.7, 0.3, 0.0, 0.5)  # a dogmatic opinion: the sample is class 1 with p = 0.7
trust = q.Opinion(0.8, 0.1, 0.1)  # how far we trust the model that formed it
discounted = q.Opinion()
model.trust_discounting(trust, discounted)
print("discounted:", discounted)
print("projected probability:", discounted.projected_probability())

other = q.Opinion(0.2, 0.4, 0.4, 0.5)
print("conflict with another opinion:", discounted.calculate_conflict(other))
print("averaging fusion:", q.average_fusion([discounted, other]))

penalised = q.Opinion(0.8, 0.1, 0.1)
q.modify_trust(trust, 0.3, penalised)  # a penalty of 0.3 moves belief into disbelief
print("trust after a penalty:", penalised)
