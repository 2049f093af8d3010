module templatediff

go 1.19
