"""Time steppers and the support of their native step entries."""
